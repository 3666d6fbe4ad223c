#include "shared/auth/oauth.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shared/auth/json_error.h"
#include "shared/http/client.h"
#include "shared/log/log.h"
#include "shared/netutil/url.h"

namespace vexa::auth {

namespace {

using json = nlohmann::json;

constexpr auto kTokenTimeout = std::chrono::seconds(30);

// A member of the wrong type throws, which the caller turns into "unreadable";
// null counts as absent.
void readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = it->get<std::string>();
}

void readInt64(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::out_of_range(std::string(key) + " overflows a 64-bit integer");
    }
  } else if (!it->is_number_integer()) {
    throw std::invalid_argument(std::string(key) + " is not an integer");
  }
  out = it->get<std::int64_t>();
}

std::string formValue(const netutil::Form& form, const std::string& key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

Result<TokenResponse> decodeTokenResponse(std::string_view body) {
  try {
    // Reading from a stream stops after the first complete value, so trailing
    // bytes after the reply's object do not count against it.
    std::istringstream in{std::string(body)};
    json doc;
    in >> doc;
    TokenResponse out;
    if (doc.is_null()) return out;
    if (!doc.is_object()) return Fail(Errorf("expected a JSON object, found {}", doc.type_name()));
    readText(doc, "access_token", out.AccessToken);
    readText(doc, "refresh_token", out.RefreshToken);
    readInt64(doc, "expires_in", out.ExpiresIn);
    readText(doc, "account", out.Account);
    readText(doc, "error", out.Error);
    readText(doc, "error_description", out.ErrorDescription);
    return out;
  } catch (const std::exception& e) {
    return Fail(Error::New(jsonErrorText(e.what())));
  }
}

Error unreachable(const std::string& url, const Error& cause) {
  return Errorf("cannot reach VEXA at {}: {}. Check VEXA_API_URL and your network",
                netutil::RedactURL(url), cause);
}

std::int64_t expiryFrom(std::int64_t expires_in) {
  if (expires_in < 1) return 0;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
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
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"},
                     {"User-Agent", cfg.UserAgent}};
  request.body = netutil::EncodeForm(form);

  http::Client client(kTokenTimeout);
  auto reply = client.Do(ctx, request);
  if (!reply) return Fail(unreachable(endpoint, reply.error()));

  auto token = decodeTokenResponse(reply->body);
  if (!token) {
    // The body may hold secrets, so only its size goes to the log.
    log::Debug("token response (HTTP {}, {} bytes) is unreadable: {}", reply->status, reply->body.size(),
               token.error());
    return Fail(Errorf("VEXA returned an unreadable token response (HTTP {})", reply->status));
  }
  if (!token->Error.empty()) {
    if (!token->ErrorDescription.empty()) {
      return Fail(Errorf("VEXA rejected the login: {} ({})", token->ErrorDescription, token->Error));
    }
    return Fail(Errorf("VEXA rejected the login: {}", token->Error));
  }
  if (reply->status < 200 || reply->status > 299) {
    return Fail(Errorf("VEXA rejected the login (HTTP {})", reply->status));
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
