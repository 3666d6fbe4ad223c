#include "shared/auth/provider.h"

#include <utility>

#include "shared/auth/bearer.h"
#include "shared/auth/errors.h"
#include "shared/core/strings.h"
#include "shared/netutil/url.h"

namespace vexa::auth {

namespace {

constexpr const char* kEnvSource = "env VEXA_API_KEY";

class apiKeyProvider final : public Provider {
 public:
  apiKeyProvider(std::string key, std::string source) : apiKey_(std::move(key)), source_(std::move(source)) {}

  std::string Describe() override { return "api key " + mask(apiKey_) + " (" + source_ + ")"; }

  Result<HeaderMap> Headers() override {
    // A line break in the key would let it write extra header lines on the wire.
    if (HasControlChars(apiKey_)) return Fail(malformedCredentials(source_));
    return HeaderMap{{"x-api-key", apiKey_}};
  }

  std::string Method() override { return "api_key"; }

 private:
  const std::string apiKey_;
  const std::string source_;
};

}  // namespace

Error malformedCredentials(const std::string& source) {
  return Error::Wrap(ErrNotAuthenticated,
                     fmt::format("The VEXA credentials from {} are malformed (they contain control characters). "
                                 "Run `vexa-mcp login` again, or set VEXA_API_KEY.",
                                 source));
}

std::string mask(const std::string& secret) {
  if (secret.size() > 8) return secret.substr(0, 4) + "…" + secret.substr(secret.size() - 4);
  return "****";
}

std::shared_ptr<Provider> NewAPIKeyProvider(const std::string& key, const std::string& source) {
  return std::make_shared<apiKeyProvider>(key, source);
}

Result<std::shared_ptr<Provider>> Resolve(const shared::config::Config& cfg) {
  // An explicit key in the environment wins over whatever the file says, even
  // a file of another backend, so that scripts and CI never depend on it.
  if (!cfg.EnvAPIKey.empty()) return NewAPIKeyProvider(cfg.EnvAPIKey, kEnvSource);

  auto creds = ReadCredentials(cfg);
  if (!creds) return Fail(ErrNotAuthenticated);

  if (!creds->APIURL.empty() && creds->APIURL != cfg.APIURL) {
    return Fail(Wrapf(ErrWrongBackend,
                      "{}\n\nThe stored credentials are for {}, but you are in {} mode ({}).",
                      ErrWrongBackend.text(), Printable(netutil::RedactURL(creds->APIURL)),
                      cfg.Mode, netutil::RedactURL(cfg.APIURL)));
  }
  if (creds->Method == "oauth" && (!creds->AccessToken.empty() || !creds->RefreshToken.empty())) {
    return newStoredBearerProvider(cfg, *creds);
  }
  if (creds->Method == "api_key" && !creds->APIKey.empty()) {
    return NewAPIKeyProvider(creds->APIKey, cfg.CredentialsPath);
  }
  return Fail(ErrNotAuthenticated);
}

Result<std::shared_ptr<Provider>> ProviderFor(const std::string& source, const shared::config::Config& cfg,
                                              const Credentials& creds) {
  if (creds.Method == "oauth") return NewBearerProvider(cfg, creds, source);
  if (creds.Method == "api_key") return NewAPIKeyProvider(creds.APIKey, source);
  return Fail(Errorf("unknown credential method {}", Quote(creds.Method)));
}

Credentials CurrentCredentials(Provider& provider, const Credentials& creds) {
  if (auto* source = dynamic_cast<CredentialSource*>(&provider)) return source->Credentials();
  return creds;
}

}  // namespace vexa::auth
