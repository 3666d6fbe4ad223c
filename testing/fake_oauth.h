// A small OAuth authorization server for the sign-in tests: the dashboard's
// authorize page and the backend's token endpoint, with the PKCE S256 check a
// real server makes. It runs on 127.0.0.1 (port chosen by the OS) on its own,
// or is mounted on another server (the fake backend mounts it).
//
//   GET  /oauth/cli/authorize  302 to redirect_uri with code and state (or
//                              another outcome, see SetAuthorize)
//   POST /oauth/cli/token      authorization_code and refresh_token grants
//
// The authorize page wants a loopback http redirect_uri, the client id, a
// 43-character S256 challenge and response_type=code. For a code the token
// endpoint checks that the code was issued and not yet used, that
// redirect_uri is byte for byte the one given to the authorize page and that
// SHA-256 of the verifier matches the challenge. A scripted reply
// (SetTokenReply, PushTokenReply) with a body or an error replaces all that.
//
// On its own it issues readable tokens ("issued-access-1"), takes any
// refresh token and answers a refresh with a new access token only. Options
// give the fake backend's rules: random secrets, known refresh tokens only,
// and a new refresh token and the account with every refresh.
//
// Thread safety: every method may be called while requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vexa::testing {

// How the token endpoint answers. With `body` or `error` set the reply is
// sent as scripted without checking the request; otherwise the grant is
// checked and, when valid, answered in this shape.
struct TokenReply {
  int Status = 200;
  std::optional<std::string> Body;
  std::string ContentType = "application/json";  // of a scripted body
  std::string Error;
  std::string ErrorDescription;
  std::optional<std::int64_t> ExpiresIn = 3600;  // nullopt leaves the member out
  std::string Account = "director@example.com";
  bool WithAccessToken = true;
  bool WithRefreshToken = true;
  std::chrono::milliseconds Delay{0};
};

enum class AuthorizeOutcome {
  kApprove,     // code and state
  kDeny,        // error=access_denied and state
  kError,       // error=<authorize_error> and state
  kNoCode,      // only state
  kWrongState,  // code with a state that does not match
};

class FakeOAuth {
 public:
  static constexpr const char* kClientID = "vexa-mcp";

  struct TokenRequest {
    std::string Body;          // raw form body as sent
    std::string ContentType;  // request headers of interest
    std::string Accept;
    std::string UserAgent;
  };
  // A scripted reply, sent whatever the request.
  struct CannedReply {
    int Status = 200;
    std::string Body;
    std::string ContentType = "application/json";
  };

  struct Options {
    // Tokens and codes are "<kind>-<n>-<random>" secrets instead of readable names.
    bool RandomSecrets = false;
    // Only refresh tokens it issued or was told of are good, instead of any.
    bool KnownRefreshTokensOnly = false;
    // A refresh answers with a new refresh token and the account too, as a
    // code exchange does.
    bool RefreshRotates = false;
    // The account a successful grant names.
    std::string Account = "ann@example.com";
    // Sees every request to either endpoint before it is answered.
    std::function<void(const httplib::Request&)> Observer;
    // Told of every access token issued, before the reply is sent.
    std::function<void(const std::string&)> AccessIssued;
  };

  // On its own server.
  FakeOAuth();
  explicit FakeOAuth(Options options);
  // Mounted on `host`, which serves it (and must outlive it).
  FakeOAuth(httplib::Server& host, Options options);
  ~FakeOAuth();
  FakeOAuth(const FakeOAuth&) = delete;
  FakeOAuth& operator=(const FakeOAuth&) = delete;

  // "http://127.0.0.1:<port>", usable as both APIURL and AppURL; "" when mounted.
  std::string URL() const;
  // Scripted delays end at once from now on. The destructor calls it.
  void Stop();

  // How the token endpoint answers from now on.
  void SetTokenShape(TokenReply reply);
  void SetTokenReply(CannedReply reply);
  // Answers the next token request this way; queued in order.
  void PushTokenReply(TokenReply reply);
  // Every token request waits this long before it is answered.
  void SetTokenDelay(std::chrono::milliseconds delay);
  void SetAuthorize(AuthorizeOutcome outcome, std::string error = "server_error");
  // The authorize page redirects with ?error=<code>&state=... instead of a
  // code; "" approves again.
  void SetAuthorizeError(std::string error);

  // Refresh tokens (with KnownRefreshTokensOnly).
  void AcceptRefreshToken(const std::string& token);
  void RevokeRefreshToken(const std::string& token);
  // With `single_use` each refresh token works for one refresh only, as at
  // backends that rotate them; by default a refresh token stays good.
  void SetSingleUseRefreshTokens(bool single_use);
  // Issues a fresh access/refresh pair as a refresh would, for tests that need stored tokens.
  std::pair<std::string, std::string> IssueTokens();

  std::vector<TokenRequest> TokenRequests() const;
  // Query strings the authorize page was called with.
  std::vector<std::string> AuthorizeQueries() const;
  // The access token the last successful code exchange issued.
  std::string IssuedAccessToken() const;
  int RefreshCount() const;
  int ExchangeCount() const;  // successful authorization-code exchanges

 private:
  struct IssuedCode {
    std::string Challenge;
    std::string RedirectURI;
  };

  void mount(httplib::Server& server);
  void handleToken(const httplib::Request& req, httplib::Response& res);
  void handleAuthorize(const httplib::Request& req, httplib::Response& res);
  // Sleeps for `d` or until Stop; false when stopped.
  bool wait(std::chrono::milliseconds d) const;
  // Caller holds mu_. The name of a new token or code: `readable`, or with
  // RandomSecrets a secret "<kind>-<n>-<random>".
  std::string newName(const char* kind, std::string readable);

  Options options_;
  std::unique_ptr<httplib::Server> server_;  // when on its own
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  TokenReply tokenReply_;
  std::deque<TokenReply> nextTokenReplies_;
  std::chrono::milliseconds delay_{0};
  AuthorizeOutcome authorize_ = AuthorizeOutcome::kApprove;
  std::string authorizeError_ = "server_error";
  std::map<std::string, IssuedCode> codes_;
  std::set<std::string> refreshTokens_;
  bool singleUseRefresh_ = false;
  std::vector<TokenRequest> tokenRequests_;
  std::vector<std::string> authorizeQueries_;
  std::string issuedAccess_;
  int refreshes_ = 0;
  int exchanges_ = 0;
  std::uint64_t serial_ = 0;
};

}  // namespace vexa::testing
