// A small OAuth authorization server on 127.0.0.1 (port chosen by the OS)
// for the sign-in tests: the dashboard's authorize page and the backend's
// token endpoint, with the PKCE S256 check a real server makes.
//
//   GET  /oauth/cli/authorize  302 to redirect_uri with code and state (or
//                              with an error, see SetAuthorizeError)
//   POST /oauth/cli/token      authorization_code and refresh_token grants
//
// By default the token endpoint issues tokens: for a code it checks that the
// code was issued, that SHA-256 of the verifier matches the challenge and that
// redirect_uri is byte for byte the one given to the authorize page; for a
// refresh it returns a new access token without a refresh token. A canned
// reply (SetTokenReply) replaces that behaviour.
//
// Thread safety: every method may be called while requests are served.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vexa::testing {

class FakeOAuth {
 public:
  struct TokenRequest {
    std::string body;          // raw form body as sent
    std::string content_type;  // request headers of interest
    std::string accept;
    std::string user_agent;
  };
  struct CannedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  FakeOAuth();
  ~FakeOAuth();
  FakeOAuth(const FakeOAuth&) = delete;
  FakeOAuth& operator=(const FakeOAuth&) = delete;

  // "http://127.0.0.1:<port>", usable as both APIURL and AppURL.
  std::string URL() const;

  void SetTokenReply(CannedReply reply);
  // Every token request waits this long before it is answered.
  void SetTokenDelay(std::chrono::milliseconds delay);
  // The authorize page redirects with ?error=<code>&state=... instead of a code.
  void SetAuthorizeError(std::string error);

  std::vector<TokenRequest> TokenRequests() const;
  // Query strings the authorize page was called with.
  std::vector<std::string> AuthorizeQueries() const;
  // The access token the last successful code exchange issued.
  std::string IssuedAccessToken() const;

 private:
  struct Grant {
    std::string code, challenge, redirect_uri;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::optional<CannedReply> canned_;
  std::chrono::milliseconds delay_{0};
  std::string authorize_error_;
  std::vector<TokenRequest> token_requests_;
  std::vector<std::string> authorize_queries_;
  std::vector<Grant> grants_;
  std::string issued_access_;
  int counter_ = 0;
};

}  // namespace vexa::testing
