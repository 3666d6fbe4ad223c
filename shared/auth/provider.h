// Credential providers: what puts the user's credentials on a backend request,
// and Resolve, which picks the credentials the system uses.
//
// Thread safety: providers may be shared between threads. The API-key provider
// is immutable; the OAuth provider serialises its operations on its own mutex,
// held for a whole Headers() call including a token refresh.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shared/auth/credentials.h"
#include "shared/config/config.h"
#include "shared/core/error.h"
#include "shared/platform/files.h"

namespace vexa::auth {

using HeaderMap = std::map<std::string, std::string>;

class Provider {
 public:
  virtual ~Provider() = default;
  // One line naming the credentials in use, the secret masked.
  virtual std::string Describe() = 0;
  // The headers to add to one backend request. More than a lookup: an OAuth
  // provider whose token is about to expire first refreshes it over the network,
  // blocking for up to 30 seconds, and rewrites the credentials file with the
  // refreshed tokens (see bearer.h).
  virtual Result<HeaderMap> Headers() = 0;
  // The same without waiting: nullopt when getting them might block (a refresh
  // is due or under way), and the caller should call Headers() where blocking
  // does no harm.
  virtual std::optional<Result<HeaderMap>> TryHeaders() { return std::nullopt; }
  virtual std::string Method() = 0;
};

// Implemented by providers whose credentials can change (token refresh).
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual auth::Credentials Credentials() = 0;
};

// The environment's API key, else usable stored credentials for this backend.
// Fails with ErrNotAuthenticated, or ErrWrongBackend wrapped with details.
Result<std::shared_ptr<Provider>> Resolve(const vexa::config::Config& cfg);
// Resolve, also giving in `stamp` the version of the credentials file it
// read (exists false when it read none: a key from the environment, or no
// file), for CredentialsChanged later.
Result<std::shared_ptr<Provider>> Resolve(const vexa::config::Config& cfg,
                                          platform::FileStamp* stamp);

// Resolves again for a long-running holder of `current` that has reason to
// think the credentials file changed: the backend refused the credentials
// (401/403, or a refresh refused), or CredentialsChanged said so. Gives
// `current` itself when the file still holds the credentials it sends (so
// that its own saved refresh is not taken for a new sign-in), a new provider
// when it holds others (a `vexa-mcp login` elsewhere, or a refresh by another
// process), and Resolve's error when it holds none that are usable (signed
// out, or another backend's). With VEXA_API_KEY set, `current` is kept and
// the file is not read. `stamp` as for Resolve.
Result<std::shared_ptr<Provider>> ResolveAgain(const vexa::config::Config& cfg,
                                               const std::shared_ptr<Provider>& current,
                                               platform::FileStamp* stamp = nullptr);
// A provider for credentials the caller holds; fails for an unknown method.
Result<std::shared_ptr<Provider>> ProviderFor(const std::string& source, const vexa::config::Config& cfg,
                                              const Credentials& creds);
// The provider's current record when it has one, else `creds`.
Credentials CurrentCredentials(Provider& provider, const Credentials& creds);

std::shared_ptr<Provider> NewAPIKeyProvider(const std::string& key, const std::string& source);
std::shared_ptr<Provider> NewBearerProvider(const vexa::config::Config& cfg, const Credentials& creds,
                                            const std::string& source);

// "abcd…wxyz" for a secret over 8 bytes, else "****".
std::string mask(const std::string& secret);

// Why a provider refuses to send a key or token holding control characters
// (a line break would add header lines of its own); wraps ErrNotAuthenticated.
Error malformedCredentials(const std::string& source);

}  // namespace vexa::auth
