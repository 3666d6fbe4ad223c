#include "shared/auth/oauth.h"

#include <chrono>
#include <limits>

#include "shared/auth/json_error.h"
#include "shared/core/rfc3339.h"
#include "shared/core/strings.h"
#include "shared/http/client.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"
#include "shared/netutil/url.h"

namespace vexa::auth {

namespace {

constexpr auto kTokenTimeout = std::chrono::seconds(30);

std::string formValue(const netutil::Form& form, const std::string& key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

Result<TokenResponse> decodeTokenResponse(std::string_view body) {
  // A member of the wrong type makes the reply unreadable; null counts as
  // absent. Bytes after the reply's first value do not count against it.
  json::DecodeOptions options;
  options.RejectInvalidUTF8 = true;
  options.FirstValueOnly = true;
  options.WholeDocument = true;
  TokenResponse out;
  auto decoded = json::DecodeObject(
      body,
      {json::StringField("access_token", &out.AccessToken),
       json::StringField("refresh_token", &out.RefreshToken),
       json::Int64Field("expires_in", &out.ExpiresIn), json::StringField("account", &out.Account),
       json::StringField("error", &out.Error),
       json::StringField("error_description", &out.ErrorDescription)},
      options);
  if (!decoded) return Fail(Error::New(DecodeErrorText(decoded.error(), body)));
  return out;
}

Error unreachable(const std::string& url, const Error& cause) {
  return Errorf("cannot reach VEXA at {}: {}. Check VEXA_API_URL and your network",
                netutil::RedactURL(url), WithoutFullStop(cause.Message()));
}

std::int64_t expiryFrom(std::int64_t expires_in) {
  if (expires_in < 1) return 0;
  const std::int64_t now = NowUnix();
  // An absurd lifetime must not wrap around into the past.
  if (expires_in > std::numeric_limits<std::int64_t>::max() - now) return std::numeric_limits<std::int64_t>::max();
  return now + expires_in;
}

Result<TokenResponse> postToken(const Context& ctx, const netutil::Form& form, const vexa::config::Config& cfg) {
  const std::string endpoint = cfg.TokenURL();
  log::Debug("token exchange -> {} ({})", endpoint, formValue(form, "grant_type"));

  if (auto parsed = netutil::ParseURL(endpoint); !parsed) {
    return Fail(Wrapf(parsed.error(), "could not build the token request: {}", parsed.error()));
  }
  http::Request request;
  request.Method = "POST";
  request.URL = endpoint;
  request.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"},
                     {"User-Agent", cfg.UserAgent}};
  request.Body = netutil::EncodeForm(form);

  http::Client client(kTokenTimeout);
  auto reply = client.Do(ctx, request);
  if (!reply) return Fail(unreachable(endpoint, reply.error()));

  auto token = decodeTokenResponse(reply->Body);
  if (!token) {
    // The body may hold secrets, so only its size goes to the log.
    log::Debug("token response (HTTP {}, {} bytes) is unreadable: {}", reply->Status, reply->Body.size(),
               token.error());
    return Fail(Errorf("VEXA returned an unreadable token response (HTTP {})", reply->Status));
  }
  if (!token->Error.empty()) {
    if (!token->ErrorDescription.empty()) {
      return Fail(Errorf("VEXA rejected the login: {} ({})", token->ErrorDescription, token->Error));
    }
    return Fail(Errorf("VEXA rejected the login: {}", token->Error));
  }
  if (reply->Status < 200 || reply->Status > 299) {
    return Fail(Errorf("VEXA rejected the login (HTTP {})", reply->Status));
  }
  if (token->AccessToken.empty()) {
    return Fail(Errorf("VEXA returned no access token. Run `vexa-mcp login` to try again"));
  }
  return *token;
}

Result<TokenResponse> exchangeCode(const Context& ctx, const std::string& code, const std::string& verifier,
                                   const std::string& redirect_uri, const vexa::config::Config& cfg) {
  return postToken(ctx,
                   {{"grant_type", "authorization_code"},
                    {"client_id", kClientID},
                    {"code", code},
                    {"code_verifier", verifier},
                    {"redirect_uri", redirect_uri}},
                   cfg);
}

Result<TokenResponse> refreshAccessToken(const Context& ctx, const std::string& refresh_token,
                                         const vexa::config::Config& cfg) {
  return postToken(ctx, {{"grant_type", "refresh_token"}, {"client_id", kClientID}, {"refresh_token", refresh_token}},
                   cfg);
}

}  // namespace vexa::auth
