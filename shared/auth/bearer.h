// The OAuth provider: sends the access token as a bearer token and renews it
// through the token endpoint shortly before it expires, saving the renewed
// credentials to the credentials file.
//
// Thread safety: every operation holds the provider's mutex for its whole
// run, a renewal included, so parallel requests that find the token stale
// make one renewal between them when it succeeds. A renewal runs under its own
// 30-second deadline, independent of the request that triggered it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "shared/auth/credentials.h"
#include "shared/auth/provider.h"
#include "shared/config/config.h"
#include "shared/core/error.h"

namespace vexa::auth {

class bearerProvider final : public Provider, public CredentialSource {
 public:
  bearerProvider(shared::config::Config cfg, auth::Credentials creds, std::string source);

  std::string Describe() override;
  Result<HeaderMap> Headers() override;
  // Answers at once unless the token is stale or another call holds the lock
  // (a renewal under way).
  std::optional<Result<HeaderMap>> TryHeaders() override;
  std::string Method() override { return "oauth"; }
  auth::Credentials Credentials() override;

 private:
  bool isStale() const;          // mu_ held
  Result<HeaderMap> headersLocked() const;  // mu_ held
  Result<void> refreshLocked();  // mu_ held

  const shared::config::Config cfg_;
  const std::string source_;
  std::mutex mu_;
  auth::Credentials creds_;
};

// True when a token expiring at `expires_at` (Unix seconds, 0 = unknown) is
// due for renewal at `now`: fewer than 60 seconds of its life left.
bool expiresWithinRenewalWindow(std::int64_t expires_at, std::int64_t now);

}  // namespace vexa::auth
