// The OAuth provider: sends the access token as a bearer token and refreshes it
// through the token endpoint shortly before it expires, saving the refreshed
// credentials to the credentials file.
//
// Several processes often share one sign-in (a server per assistant window),
// and a token endpoint that rotates refresh tokens honours each one once. A
// provider made from the credentials file therefore refreshes under the file's
// lock and lets the file decide: when another process has refreshed meanwhile
// it takes that token instead of asking again, and when the file has been
// removed or holds another sign-in it leaves it alone.
//
// Thread safety: every operation holds the provider's mutex for its whole
// run, a refresh included, so parallel requests that find the token stale
// make one refresh between them when it succeeds. A refresh runs under its own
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
  // `stored`: the credentials came from the credentials file, which the
  // provider then keeps in step with as described above.
  bearerProvider(vexa::config::Config cfg, auth::Credentials creds, std::string source,
                 bool stored = false);

  std::string Describe() override;
  Result<HeaderMap> Headers() override;
  // Answers at once unless the token is stale or another call holds the lock
  // (a refresh under way).
  std::optional<Result<HeaderMap>> TryHeaders() override;
  std::string Method() override { return "oauth"; }
  auth::Credentials Credentials() override;

 private:
  enum class FileVerdict { kRefresh, kCurrent, kWithdrawn };

  bool isStale() const;          // mu_ held
  Result<HeaderMap> headersLocked() const;  // mu_ held
  Result<void> refreshLocked();  // mu_ held
  // The file's say before a refresh: refresh, a fresh token taken from it, or
  // no refresh at all (signed out, or another sign-in in its place).
  FileVerdict consultFileLocked();  // mu_ held
  // After a failed refresh: true when the file now holds a fresh token for
  // this sign-in, which is then taken.
  bool adoptRefreshedLocked();  // mu_ held
  bool sameSignIn(const auth::Credentials& stored) const;

  const vexa::config::Config cfg_;
  const std::string source_;
  const bool stored_;
  std::mutex mu_;
  auth::Credentials creds_;
};

// True when a token expiring at `expires_at` (Unix seconds, 0 = unknown) is
// due for refresh at `now`: fewer than 60 seconds of its life left.
bool expiresWithinRefreshWindow(std::int64_t expires_at, std::int64_t now);

// A provider for credentials read from the credentials file (Resolve's).
std::shared_ptr<Provider> newStoredBearerProvider(const vexa::config::Config& cfg,
                                                  const Credentials& creds);

}  // namespace vexa::auth
