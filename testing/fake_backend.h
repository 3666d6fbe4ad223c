// A fake VEXA backend for tests and local development: a real HTTP server on
// 127.0.0.1 (port chosen by the OS) that speaks the backend's contract.
//
//   POST /mcp                 JSON-RPC 2.0: initialize, tools/list, tools/call
//   GET  /v1/playbook         the playbook as {"version","content"}
//   POST /oauth/cli/token     authorization_code (with PKCE S256) and refresh_token grants
//   GET  /oauth/cli/authorize the dashboard's approval: a 302 back to redirect_uri
//                             (both from a mounted FakeOAuth, see fake_oauth.h)
//   GET  /settings/api-keys   a small HTML page
//
// /mcp and /v1/playbook want a known credential ("x-api-key" or
// "Authorization: Bearer"); anything else gets 401. Access tokens the token
// endpoint issues are accepted from then on. Every reply can be scripted
// (status, raw body, delay, JSON-RPC error), persistently or for the next
// request only. Scripted delays end early when the fake stops, so tests that
// leave a request hanging still finish at once.
//
// Every request is recorded (method, path, lower-cased headers, body, and the
// client's address:port as a connection id) for assertions.
//
// Thread safety: every method may be called from any thread while the server
// runs; handlers run on the server's own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/jsonrpc/wire.h"
#include "testing/fake_oauth.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vexa::testing {

struct RecordedRequest {
  std::string Method;  // HTTP method
  std::string Path;
  std::map<std::string, std::string> Query;
  std::multimap<std::string, std::string> Headers;  // names lower-cased
  std::string Body;
  std::string Connection;  // the client's "address:port": equal for requests on one connection
  std::string RPCMethod;  // for POST /mcp: the JSON-RPC method, when the body had one

  // The first value of a header (name in any case), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body parsed as JSON (discarded value when it is not JSON).
  nlohmann::json JSON() const;
};

// How to answer one JSON-RPC request. Empty fields mean "as usual".
struct Reply {
  int HTTPStatus = 200;
  std::optional<std::string> Verbatim;    // sent verbatim instead of a JSON-RPC response
  std::optional<std::string> RawResult;  // raw JSON text for "result"
  std::optional<jsonrpc::ErrorObject> RPCError;  // a JSON-RPC error instead of a result
  std::chrono::milliseconds After{0};  // before answering; cut short when the fake stops
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;  // extra response headers

  static Reply Status(int status, std::string body = "");
  static Reply Body(std::string body);
  static Reply Result(std::string raw_json);
  static Reply Error(int code, std::string message, std::optional<std::string> data = std::nullopt);
  static Reply Delay(std::chrono::milliseconds delay);
};

// A tool the fake offers. The handler gets the call's "arguments" ({} when
// absent) and returns the reply; with no handler the result is a text content
// naming the tool and echoing the arguments.
struct FakeTool {
  std::string Name;
  std::string Description;
  std::string InputSchema = R"({"type":"object","properties":{}})";  // raw JSON
  std::function<Reply(const nlohmann::json& arguments)> Handler;
};

// {"content":[{"type":"text","text":text}]} as raw JSON (a tool result).
std::string TextResult(const std::string& text, bool is_error = false);

struct PlaybookReply {
  int Status = 200;
  std::string Version = "pb-test-1";
  std::string Content = "VEXA playbook\nDIVIDER — PAYLOAD BEGINS\nUse the tools well.";
  std::optional<std::string> Body;  // sent verbatim instead of {"version","content"}
  std::chrono::milliseconds Delay{0};
};

class FakeBackend {
 public:
  // The API key accepted from the start.
  static constexpr const char* kTestAPIKey = "vexa-test-key-0123456789";
  static constexpr const char* kClientID = FakeOAuth::kClientID;

  struct Options {
    // Server threads; each keep-alive connection holds one while it is open.
    int Threads = 32;
    std::string ProtocolVersion = "2024-11-05";
    // Off for long runs (benchmarks, the local backend) so memory stays flat.
    bool RecordRequests = true;
    // 0 lets the OS choose; a taken port leaves Port() at -1.
    int Port = 0;
    // The API key accepted from the start.
    std::string APIKey = kTestAPIKey;
    // Called on the server's threads for every request, recorded or not.
    std::function<void(const RecordedRequest&)> Observer;
  };

  FakeBackend();
  explicit FakeBackend(Options options);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string URL() const;
  int Port() const { return port_; }  // -1 when the server could not listen
  // Stops serving; scripted delays end at once. Called by the destructor.
  void Stop();

  // Credentials.
  void AcceptAPIKey(const std::string& key);
  void AcceptBearer(const std::string& token);
  void AcceptRefreshToken(const std::string& token);
  void Revoke(const std::string& key_or_token);

  // JSON-RPC.
  void SetProtocolVersion(std::string version);  // "" leaves protocolVersion out of the initialize result
  void SetTools(std::vector<FakeTool> tools);
  void AddTool(FakeTool tool);
  // Answers every request for `method` ("*" for any) this way until cleared.
  void SetReply(const std::string& method, Reply reply);
  void ClearReply(const std::string& method);
  // Answers the next /mcp request (any method) this way; queued in order.
  void PushReply(Reply reply);

  // Playbook.
  void SetPlaybook(PlaybookReply reply);

  // Token endpoint and the dashboard's authorize page.
  void SetTokenReply(TokenReply reply);
  void PushTokenReply(TokenReply reply);
  void SetAuthorize(AuthorizeOutcome outcome, std::string error = "server_error");
  // With `single_use` each refresh token works for one refresh only, as at
  // backends that rotate them; by default a refresh token stays good.
  void SetSingleUseRefreshTokens(bool single_use);
  int RefreshCount() const;
  int ExchangeCount() const;  // successful authorization-code exchanges
  // Issues a fresh access/refresh pair as a refresh would, for tests that need stored tokens.
  std::pair<std::string, std::string> IssueTokens();

  // Recorded requests.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  // POST /mcp requests whose JSON-RPC method is `method`.
  std::vector<RecordedRequest> Calls(const std::string& method) const;
  void ClearRequests();
  // Waits (at most `limit`) until at least `n` requests were recorded.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const;

 private:
  void record(const httplib::Request& req, std::string rpc_method);
  bool authorized(const httplib::Request& req);
  // Sleeps for `d` or until the fake stops; false when it stopped.
  bool wait(std::chrono::milliseconds d) const;
  void handleMCP(const httplib::Request& req, httplib::Response& res);
  void handlePlaybook(const httplib::Request& req, httplib::Response& res);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<FakeOAuth> oauth_;  // the token endpoint and the authorize page
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::set<std::string> apiKeys_;
  std::set<std::string> bearers_;
  std::string protocolVersion_;
  std::vector<FakeTool> tools_;
  std::map<std::string, Reply> methodReplies_;
  std::deque<Reply> nextReplies_;
  PlaybookReply playbook_;
};

}  // namespace vexa::testing
