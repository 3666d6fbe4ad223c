// The built `vexa-mcp serve` driven through its pipes against the fake backend.

#include <gtest/gtest.h>

#include <set>

#include "shared/auth/credentials.h"
#include "testing/cli_runner.h"
#include "testing/fake_backend.h"
#include "testing/mcp_session.h"

namespace vexa::mcp::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CLIRunner;
using testing::FakeBackend;
using testing::IsCompactJSONMessage;
using testing::MCPSession;
using testing::Reply;

json params(std::string_view name, const json& arguments = nullptr) {
  json p = {{"name", name}};
  if (!arguments.is_null()) p["arguments"] = arguments;
  return p;
}

class ServeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.SetEnv("VEXA_API_URL", backend_.URL());
    runner_.SetEnv("VEXA_LOG_LEVEL", "debug");
    const std::string schema = R"({"type":"object","properties":{}})";
    backend_.SetTools({{"list_projects", "Lists the projects.", schema, nullptr}, {"x", "Does x.", schema, nullptr}});
  }
  void SignInWithEnvironmentKey() { runner_.SetEnv("VEXA_API_KEY", FakeBackend::kTestAPIKey); }

  std::unique_ptr<MCPSession> Start() {
    auto s = std::make_unique<MCPSession>(runner_.Start({"serve"}));
    sessions_.push_back(s.get());
    return s;
  }

  // Every line the program wrote to stdout is one compact JSON message.
  void ExpectOnlyProtocolOnStdout(MCPSession& s) {
    for (const auto& line : s.StdoutLines()) {
      std::string why;
      EXPECT_TRUE(IsCompactJSONMessage(line, &why)) << why << ": " << line.substr(0, 300);
    }
  }

  void WriteStoredKey() {
    vexa::config::Config cfg;
    cfg.ConfigDir = runner_.ConfigDir().string();
    cfg.CredentialsPath = (runner_.ConfigDir() / "credentials.json").string();
    cfg.APIURL = backend_.URL();
    auth::Credentials creds;
    creds.Method = "api_key";
    creds.APIKey = FakeBackend::kTestAPIKey;
    creds.APIURL = backend_.URL();
    creds.Account = "director@example.com";
    ASSERT_TRUE(auth::WriteCredentials(cfg, creds).has_value());
  }

  FakeBackend backend_;
  CLIRunner runner_;

 private:
  std::vector<MCPSession*> sessions_;
};

TEST_F(ServeProcessTest, SignedOutOffersOnlyTheConnectTool) {
  auto s = Start();
  auto init = s->Call(1, "initialize", {{"protocolVersion", "2024-11-05"}});
  ASSERT_TRUE(init);
  std::string instructions = (*init)["result"]["instructions"];
  EXPECT_NE(instructions.find("The exact reason:\n\n    Not authenticated with VEXA."), std::string::npos);

  auto list = s->Call(2, "tools/list");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["result"]["tools"].size(), 1u);
  EXPECT_EQ((*list)["result"]["tools"][0]["name"], "vexa_connect");

  auto call = s->Call(3, "tools/call", params("vexa_connect"));
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["result"]["isError"], true);
  std::string text = (*call)["result"]["content"][0]["text"];
  const std::string path = (runner_.ConfigDir() / "credentials.json").string();
  EXPECT_TRUE(text.ends_with("(Credentials are read from " + path + ".)")) << text;

  s->CloseInput();
  EXPECT_EQ(s->Finish(), 0);
  ExpectOnlyProtocolOnStdout(*s);
  std::string err = s->Stderr();
  EXPECT_NE(err.find("WARN Starting signed out: Not authenticated with VEXA."), std::string::npos) << err;
  EXPECT_NE(err.find("INFO vexa-mcp v0.1.0 ready on stdio (signed out)"), std::string::npos) << err;
  EXPECT_EQ(backend_.RequestsTo("/mcp").size(), 0u);
}

TEST_F(ServeProcessTest, GoesLiveWhenCredentialsAreWrittenWhileRunning) {
  for (bool listed_first : {true, false}) {
    SCOPED_TRACE(listed_first ? "signed-out list served" : "no list before sign-in");
    std::filesystem::remove_all(runner_.ConfigDir());
    auto s = Start();
    ASSERT_TRUE(s->WaitStderr("ready on stdio (signed out)"));
    if (listed_first) {
      auto list = s->Call(1, "tools/list");
      ASSERT_TRUE(list);
      ASSERT_EQ((*list)["result"]["tools"].size(), 1u);
    }
    WriteStoredKey();
    ASSERT_TRUE(s->Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
    auto first = s->ReadLine();
    ASSERT_TRUE(first);
    if (listed_first) {
      EXPECT_EQ(*first, R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
      first = s->ReadLine();
      ASSERT_TRUE(first);
    }
    json live = json::parse(*first);
    EXPECT_EQ(live["id"], 2);
    EXPECT_EQ(live["result"]["tools"][0]["name"], "list_projects") << live.dump();

    auto again = s->Call(3, "tools/list");
    ASSERT_TRUE(again);
    auto connect = s->Call(4, "tools/call", params("vexa_connect"));
    ASSERT_TRUE(connect);
    EXPECT_EQ((*connect)["result"]["content"][0]["text"],
              "VEXA is connected and signed in (director@example.com). The filmmaking tools are available now "
              "\u2014 go ahead and retry what the filmmaker asked for.");
    // Removing the credentials later does not sign the server out.
    std::filesystem::remove(runner_.ConfigDir() / "credentials.json");
    auto still = s->Call(5, "tools/list");
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["result"]["tools"][0]["name"], "list_projects");

    s->CloseInput();
    EXPECT_EQ(s->Finish(), 0);
    ExpectOnlyProtocolOnStdout(*s);
    size_t notes = 0;
    for (const auto& l : s->StdoutLines()) notes += l.find("list_changed") != std::string::npos;
    EXPECT_EQ(notes, listed_first ? 1u : 0u);
  }
}

TEST_F(ServeProcessTest, StartsConnectedWithThePlaybookAndRelaysResultsUnchanged) {
  SignInWithEnvironmentKey();
  const std::string raw = R"({"content":[{"type":"text","text":"<b>Scene 1</b> & more"}],"score":1.0e+2,"z":0.10,"a":[]})";
  backend_.AddTool({"render_shot", "Render one shot", R"({"type":"object"})",
                   [raw](const json&) { return Reply::Result(" \n" + raw + "\n "); }});
  auto s = Start();
  auto init = s->Call(1, "initialize");
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["result"]["instructions"], "Use the tools well.");
  // The playbook comes over the connection the start-up initialize opened: a
  // second one would cost another TLS handshake before the host is answered.
  auto started = backend_.Calls("initialize");
  auto playbook = backend_.RequestsTo("/v1/playbook");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(playbook.size(), 1u);
  EXPECT_EQ(playbook[0].Connection, started[0].Connection);

  ASSERT_TRUE(s->Send(R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"render_shot","arguments":{"take":2.50}}})"));
  auto line = s->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"jsonrpc":"2.0","id":"r","result":{"content":[{"type":"text","text":"\u003cb\u003eScene 1\u003c/b\u003e \u0026 more"}],"score":1.0e+2,"z":0.10,"a":[]}})");
  auto calls = backend_.Calls("tools/call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].Body.find(R"("arguments":{"take":2.50})"), std::string::npos) << calls[0].Body;
  EXPECT_EQ(calls[0].Header("x-request-id").size(), 8u);

  s->CloseInput();
  EXPECT_EQ(s->Finish(), 0);
  ExpectOnlyProtocolOnStdout(*s);
  std::string err = s->Stderr();
  EXPECT_NE(err.find("INFO Connected to VEXA backend at " + backend_.URL() + " ("), std::string::npos) << err;
  EXPECT_NE(err.find("INFO vexa-mcp v0.1.0 ready on stdio\n"), std::string::npos) << err;
}

// The process has one pool of connections: the token refresh and the
// backend's initialize and playbook at start-up, then the host's first
// tools/list, all go over one connection (each new one would cost a TLS
// handshake on a real network).
TEST_F(ServeProcessTest, StartUpRefreshAndTheFirstToolsListShareOneConnection) {
  auto [access, refresh] = backend_.IssueTokens();
  vexa::config::Config cfg;
  cfg.ConfigDir = runner_.ConfigDir().string();
  cfg.CredentialsPath = (runner_.ConfigDir() / "credentials.json").string();
  cfg.APIURL = backend_.URL();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Expiring within the refresh window: start-up refreshes it first.
  auth::Credentials creds{
      "oauth", "", access, refresh, now + 10, backend_.URL(), "director@example.com", ""};
  ASSERT_TRUE(auth::WriteCredentials(cfg, creds).has_value());
  auto s = Start();
  ASSERT_TRUE(s->Call(1, "initialize"));
  auto listed = s->Call(2, "tools/list");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["tools"][0]["name"], "list_projects");
  EXPECT_EQ(backend_.RefreshCount(), 1);
  const auto requests = backend_.Requests();
  std::vector<std::string> seen;
  for (const auto& r : requests)
    seen.push_back(r.Path + (r.RPCMethod.empty() ? "" : " " + r.RPCMethod));
  EXPECT_EQ(seen, (std::vector<std::string>{"/oauth/cli/token", "/mcp initialize", "/v1/playbook",
                                            "/mcp tools/list"}));
  for (const auto& r : requests)
    EXPECT_EQ(r.Connection, requests.front().Connection) << r.Path << " " << r.RPCMethod;
  s->CloseInput();
  EXPECT_EQ(s->Finish(), 0);
}

TEST_F(ServeProcessTest, MapsEveryBackendFailure) {
  SignInWithEnvironmentKey();
  auto s = Start();
  ASSERT_TRUE(s->WaitStderr("ready on stdio"));
  struct Case {
    std::string name;
    Reply reply;
    std::string want_text;  // the tools/call result text; tools/list gets -32603 with the same message
  };
  const std::string server_side =
      " This is a problem on our side \u2014 please try again, and contact support with the time if it keeps "
      "happening.";
  const std::vector<Case> cases = {
      {"HTTP 500", Reply::Status(500, "boom"), "VEXA backend returned HTTP 500." + server_side},
      {"HTTP 404", Reply::Status(404), "VEXA backend returned HTTP 404." + server_side},
      {"HTTP 401", Reply::Status(401), "VEXA rejected the credentials (401/403). Run `vexa-mcp login` again."},
      {"HTTP 403", Reply::Status(403), "VEXA rejected the credentials (401/403). Run `vexa-mcp login` again."},
      {"unknown action", Reply::Error(-32601, "no such tool"), "That action isn't available in VEXA yet."},
      {"tool's own message", Reply::Error(-32000, "Project <x> not found"), "Project <x> not found"},
      {"other JSON-RPC error", Reply::Error(-32602, "bad args"), "VEXA tool error (-32602): bad args"},
      {"unreadable reply", Reply::Body("not json"),
       "VEXA backend returned a response we could not read. Please try again, and contact support with the time "
       "if it keeps happening."},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.SetReply("tools/call", c.reply);
    backend_.SetReply("tools/list", c.reply);
    auto call = s->Call(++id, "tools/call", params("render_shot"));
    ASSERT_TRUE(call);
    EXPECT_EQ(*call, json({{"jsonrpc", "2.0"},
                           {"id", id},
                           {"result",
                            {{"content", {{{"type", "text"}, {"text", "VEXA error: " + c.want_text}}}},
                             {"isError", true}}}}));
    auto list = s->Call(++id, "tools/list");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32603}, {"message", c.want_text}}}}));
  }
  // A backend that is gone: the message names the endpoint.
  backend_.Stop();
  auto call = s->Call(++id, "tools/call", params("render_shot"));
  ASSERT_TRUE(call);
  std::string text = (*call)["result"]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("VEXA error: Cannot reach VEXA backend at " + backend_.URL() + "/mcp: ")) << text;

  s->CloseInput();
  EXPECT_EQ(s->Finish(), 0);
  ExpectOnlyProtocolOnStdout(*s);
}

TEST_F(ServeProcessTest, CancelledCallIsAnsweredPromptlyAndIdsCompareByText) {
  SignInWithEnvironmentKey();
  backend_.SetReply("tools/call", Reply::Delay(60s));
  auto s = Start();
  ASSERT_TRUE(s->WaitStderr("ready on stdio"));
  ASSERT_TRUE(s->Send(R"({"jsonrpc":"2.0","id":"1","method":"tools/call","params":{"name":"slow"}})"));
  ASSERT_TRUE(backend_.WaitForRequests(2, 10s));  // initialize, then the call
  ASSERT_TRUE(s->Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
  ASSERT_TRUE(s->WaitStderr("DEBUG cancel for unknown request 1; already done"));
  ASSERT_TRUE(s->Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1","reason":"user"}})"));
  auto r = s->WaitResponse("1", 20s);
  ASSERT_TRUE(r) << "the cancelled call must still be answered";
  EXPECT_EQ((*r)["result"]["content"][0]["text"], "VEXA error: Request cancelled.");
  EXPECT_EQ((*r)["result"]["isError"], true);
  EXPECT_TRUE(s->WaitStderr("INFO Cancelled request \"1\" at the client's request"));
  s->CloseInput();
  EXPECT_EQ(s->Finish(), 0);
  ExpectOnlyProtocolOnStdout(*s);
}

TEST_F(ServeProcessTest, ConcurrentSlowCallsOverlapAndEndOfInputWaitsForThem) {
  SignInWithEnvironmentKey();
  backend_.SetReply("tools/call", Reply::Delay(1500ms));
  auto s = Start();
  ASSERT_TRUE(s->WaitStderr("ready on stdio"));
  constexpr int kCalls = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(s->Send(json({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"}, {"params", params("x")}}).dump()));
  }
  s->CloseInput();  // the input ends while every call is still running
  std::set<int> answered;
  for (int i = 0; i < kCalls; ++i) {
    auto line = s->ReadLine(30s);
    ASSERT_TRUE(line) << "only " << answered.size() << " answered";
    json m = json::parse(*line);
    EXPECT_FALSE(m["result"].contains("isError")) << *line;
    answered.insert(m["id"].get<int>());
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(s->Finish(), 0);
  // Run one after another the calls would take 30 s; together, about one delay.
  EXPECT_LT(took, 15s);
  ExpectOnlyProtocolOnStdout(*s);
  EXPECT_NE(s->Stderr().find("Client closed the connection; shutting down"), std::string::npos);
}

TEST_F(ServeProcessTest, ServesUnconfirmedWhenTheBackendIsDownAtStartup) {
  SignInWithEnvironmentKey();
  backend_.Stop();
  auto s = Start();
  auto init = s->Call(1, "initialize");
  ASSERT_TRUE(init);
  EXPECT_FALSE((*init)["result"].contains("instructions"));
  s->CloseInput();
  EXPECT_EQ(s->Finish(), 0);
  std::string err = s->Stderr();
  EXPECT_NE(err.find("WARN Backend not reachable at startup: Cannot reach VEXA backend at " + backend_.URL()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Serving anyway; the next tool call will retry and report the real reason."), std::string::npos);
  EXPECT_NE(err.find("INFO vexa-mcp v0.1.0 ready on stdio (backend unconfirmed)"), std::string::npos);
  ExpectOnlyProtocolOnStdout(*s);
}

TEST_F(ServeProcessTest, StopsWaitingForASlowBackendAfterTenSeconds) {
  SignInWithEnvironmentKey();
  backend_.SetReply("initialize", Reply::Delay(60s));
  auto start = std::chrono::steady_clock::now();
  auto s = Start();
  ASSERT_TRUE(s->WaitStderr("ready on stdio (backend unconfirmed)", 30s)) << s->Stderr();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9s);
  EXPECT_NE(s->Stderr().find("Backend not reachable at startup: Request cancelled."), std::string::npos)
      << s->Stderr();
  auto init = s->Call(1, "initialize");
  ASSERT_TRUE(init);
  EXPECT_FALSE((*init)["result"].contains("instructions"));
  // Later calls try the backend again.
  backend_.ClearReply("initialize");
  auto list = s->Call(2, "tools/list");
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)["result"].contains("tools"));
  s->CloseInput();
  EXPECT_EQ(s->Finish(), 0);
  ExpectOnlyProtocolOnStdout(*s);
}

// Hostile or broken input never crashes or stalls the server and never puts
// anything but protocol messages on stdout. Each line is followed by a ping so
// that what the line produced can be told apart.
TEST_F(ServeProcessTest, SurvivesBadInput) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> want;
  };
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  const std::string batch_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"vexa-mcp does not support JSON-RPC batching. Send one request per message."}})";
  const std::vector<Case> cases = {
      {"invalid UTF-8 in a method", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xc0\xff\"}",
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method not supported: "
        "\xef\xbf\xbd\xef\xbf\xbd\"}}"}},
      {"invalid UTF-8 outside strings", "{\"id\":1,\xff}", {parse_error}},
      {"deep nesting", std::string(200000, '['), {batch_error}},
      {"deep objects", std::string(200000, '{'), {parse_error}},
      {"deep nesting in params", "{\"id\":2,\"method\":\"ping\",\"params\":" + std::string(20000, '[') +
                                     std::string(20000, ']') + "}",
       {parse_error}},
      {"huge numbers", R"({"id":1e99999999,"method":"tools/call","params":{"name":"x","arguments":{"n":-1.5e-99999}}})",
       {}},  // answered below, checked by id
      {"duplicate members", R"({"id":3,"id":4,"method":"nope","method":"ping"})",
       {R"({"jsonrpc":"2.0","id":4,"result":{}})"}},
      {"truncated JSON", R"({"jsonrpc":"2.0","id":5,"method":"tools/li)", {parse_error}},
      {"binary garbage", std::string("\x00\x01\x02\xfe\xff\x1b[2J", 9), {parse_error}},
      {"lone surrogate escape", R"({"id":6,"method":"\ud800"})",
       {"{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":-32601,\"message\":\"Method not supported: \xef\xbf\xbd\"}}"}},
      {"script in an id", R"({"id":"</script><script>","method":"ping"})",
       {R"({"jsonrpc":"2.0","id":"\u003c/script\u003e\u003cscript\u003e","result":{}})"}},
  };
  auto s = Start();
  ASSERT_TRUE(s->WaitStderr("ready on stdio"));
  int sync = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s->Send(c.line));
    ++sync;
    ASSERT_TRUE(s->Send(json({{"jsonrpc", "2.0"}, {"id", sync}, {"method", "ping"}}).dump()));
    // Requests are answered by their own tasks, so their responses may come after the ping's.
    const size_t expected = c.name == "huge numbers" ? 1 : c.want.size();
    const std::string pong = R"({"jsonrpc":"2.0","id":)" + std::to_string(sync) + R"(,"result":{}})";
    std::vector<std::string> got;
    bool ponged = false;
    for (int i = 0; i < 10 && (!ponged || got.size() < expected); ++i) {
      auto line = s->ReadLine(10s);
      ASSERT_TRUE(line) << "no answer to the ping after the line";
      if (*line == pong) {
        ponged = true;
      } else {
        got.push_back(*line);
      }
    }
    if (c.name == "huge numbers") {
      // Signed out: the call is answered with the signed-out result, the id text unchanged.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with(R"({"jsonrpc":"2.0","id":1e99999999,"result":{"content":)")) << got[0];
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
  s->CloseInput();
  EXPECT_EQ(s->Finish(), 0);
  ExpectOnlyProtocolOnStdout(*s);
}

}  // namespace
}  // namespace vexa::mcp::server
