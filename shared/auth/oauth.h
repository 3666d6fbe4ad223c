// The client of the backend's OAuth token endpoint: the exchange of an
// authorization code at the end of a browser login, and the refresh of an
// access token. Every way of failing becomes one error whose text the user can
// act on; none of them is a sign-in sentinel.
//
// Thread safety: no shared state; calls may run in parallel.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/config.h"
#include "shared/core/context.h"
#include "shared/core/error.h"
#include "shared/netutil/url.h"

namespace vexa::auth {

// The identifier this program uses with the authorize page and the token endpoint.
inline constexpr const char* kClientID = "vexa-mcp";

// The token endpoint's JSON reply. Unknown keys are ignored.
struct TokenResponse {
  std::string AccessToken;       // "access_token"
  std::string RefreshToken;      // "refresh_token"
  std::int64_t ExpiresIn = 0;    // "expires_in", seconds; 0 = unknown
  std::string Account;           // "account"
  std::string Error;             // "error"
  std::string ErrorDescription;  // "error_description"

  bool operator==(const TokenResponse&) const = default;
};

// Decodes the first JSON value of `body` (anything after it is ignored). A
// member of the wrong JSON type makes the whole reply unreadable.
Result<TokenResponse> decodeTokenResponse(std::string_view body);

// Trades an authorization code and its PKCE verifier for tokens.
// `redirect_uri` must be the one the authorize request carried.
Result<TokenResponse> exchangeCode(const Context& ctx, const std::string& code, const std::string& verifier,
                                   const std::string& redirect_uri, const vexa::config::Config& cfg);
// Trades a refresh token for a new access token.
Result<TokenResponse> refreshAccessToken(const Context& ctx, const std::string& refresh_token,
                                         const vexa::config::Config& cfg);
// Posts `form` to the token endpoint (30-second limit for the whole exchange)
// and interprets the reply; on success AccessToken is non-empty.
Result<TokenResponse> postToken(const Context& ctx, const netutil::Form& form, const vexa::config::Config& cfg);

// The error for a request that got no HTTP reply. The cause is only quoted in
// the text, so even a cancellation does not test as one.
Error unreachable(const std::string& url, const Error& cause);

// The absolute expiry (Unix seconds) of a token living `expires_in` seconds
// from now, or 0 when the lifetime is unknown (below 1).
std::int64_t expiryFrom(std::int64_t expires_in);

}  // namespace vexa::auth
