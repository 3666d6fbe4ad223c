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
  std::optional<Result<HeaderMap>> TryHeaders() override { return Headers(); }

  std::string Method() override { return "api_key"; }
  const std::string& Key() const { return apiKey_; }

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

Result<std::shared_ptr<Provider>> Resolve(const vexa::config::Config& cfg) {
  return Resolve(cfg, nullptr);
}

Result<std::shared_ptr<Provider>> Resolve(const vexa::config::Config& cfg,
                                          platform::FileStamp* stamp) {
  if (stamp != nullptr) *stamp = platform::FileStamp{};
  // An explicit key in the environment wins over whatever the file says, even
  // a file of another backend, so that scripts and CI never depend on it.
  if (!cfg.EnvAPIKey.empty()) return NewAPIKeyProvider(cfg.EnvAPIKey, kEnvSource);

  CredentialsFileState state;
  auto creds = ReadCredentials(cfg, &state);
  if (stamp != nullptr) *stamp = state.Stamp;
  if (!creds) return Fail(ErrNotAuthenticated);

  if (!creds->APIURL.empty() && creds->APIURL != cfg.APIURL) {
    return Fail(Wrapf(ErrWrongBackend,
                      "{}\n\nThe stored credentials are for {}, but you are in {} mode ({}).",
                      ErrWrongBackend.Text(), Printable(netutil::RedactURL(creds->APIURL)),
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

namespace {

// Whether two providers put the same credentials on a request.
bool sendTheSame(Provider& a, Provider& b) {
  auto* key_a = dynamic_cast<apiKeyProvider*>(&a);
  auto* key_b = dynamic_cast<apiKeyProvider*>(&b);
  if (key_a != nullptr || key_b != nullptr)
    return key_a != nullptr && key_b != nullptr && key_a->Key() == key_b->Key();
  auto* source_a = dynamic_cast<CredentialSource*>(&a);
  auto* source_b = dynamic_cast<CredentialSource*>(&b);
  if (source_a == nullptr || source_b == nullptr) return false;
  auto creds_a = source_a->Credentials();
  auto creds_b = source_b->Credentials();
  return creds_a.AccessToken == creds_b.AccessToken &&
         creds_a.RefreshToken == creds_b.RefreshToken && creds_a.APIURL == creds_b.APIURL;
}

}  // namespace

Result<std::shared_ptr<Provider>> ResolveAgain(const vexa::config::Config& cfg,
                                               const std::shared_ptr<Provider>& current,
                                               platform::FileStamp* stamp) {
  if (current && !cfg.EnvAPIKey.empty()) {
    if (stamp != nullptr) *stamp = platform::FileStamp{};
    return current;
  }
  auto fresh = Resolve(cfg, stamp);
  if (!fresh) return fresh;
  if (current && sendTheSame(*current, **fresh)) return current;
  return fresh;
}

Result<std::shared_ptr<Provider>> ProviderFor(const std::string& source, const vexa::config::Config& cfg,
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
