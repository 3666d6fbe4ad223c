// The built `vexa-mcp serve` on a network that fails the way real ones do: a
// kept connection whose path died without a FIN or RST (the fault relay
// black-holes it), a backend that reads a call and closes without answering,
// a backend that closes idle connections, and an h2 backend that a burst of
// calls shares. Each call gets one answer in bounded time that says what
// happened, a tool call reaches the backend at most once, and the next call
// works.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "testing/cli_runner.h"
#include "testing/fake_backend.h"
#include "testing/fault_relay.h"
#include "testing/mcp_session.h"
#include "testing/node_backend.h"
#include "testing/raw_http.h"

namespace vexa::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kMayOrMayNot = "may or may not have run";

json callParams(const std::string& tool, const json& arguments = json::object()) {
  return {{"name", tool}, {"arguments", arguments}};
}

std::string requestLine(int id, const std::string& method, const json& params = nullptr) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r.dump();
}

// The text of a tools/call answer, prefixed "error: " when it reports a failure.
std::string textOf(const std::optional<json>& answer) {
  if (!answer) return "(no answer)";
  const json& result = (*answer)["result"];
  if (!result.is_object() || !result.contains("content"))
    return "(not a tool result) " + answer->dump();
  const std::string text = result["content"][0].value("text", "");
  return result.value("isError", false) ? "error: " + text : text;
}

class ServeNetworkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!session_) return;
    session_->CloseInput();
    EXPECT_EQ(session_->Finish(30s), 0);
    // Every request got exactly one answer.
    auto answers = session_->AnswerCounts();
    for (int id : sent_) EXPECT_EQ(answers[id], 1) << "answers to request " << id;
  }

  // Starts `vexa-mcp serve` against `url` with `key` and waits until it serves.
  void Start(const std::string& url, const std::string& key) {
    runner_.SetEnv("VEXA_API_URL", url);
    runner_.SetEnv("VEXA_API_KEY", key);
    runner_.SetEnv("VEXA_LOG_LEVEL", "debug");
    session_ = std::make_unique<MCPSession>(runner_.Start({"serve"}));
    ASSERT_TRUE(session_->WaitStderr("ready on stdio", 30s)) << session_->Stderr();
    ASSERT_TRUE(Call("initialize", {{"protocolVersion", "2024-11-05"}})) << session_->Stderr();
  }

  bool Send(int id, const std::string& method, const json& params = nullptr) {
    sent_.push_back(id);
    return session_->Send(requestLine(id, method, params));
  }
  std::optional<json> Call(const std::string& method, const json& params = nullptr,
                           std::chrono::milliseconds limit = 30s) {
    const int id = ++lastID_;
    if (!Send(id, method, params)) return std::nullopt;
    return session_->WaitResponse(id, limit);
  }
  std::string CallTool(const std::string& tool, const json& arguments = json::object()) {
    return textOf(Call("tools/call", callParams(tool, arguments)));
  }
  // Sends `n` calls of `tool` at once and returns their answers' texts.
  std::vector<std::string> Burst(int n, const std::string& tool,
                                 const json& arguments = json::object()) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(++lastID_);
      Send(ids.back(), "tools/call", callParams(tool, arguments));
    }
    std::vector<std::string> texts;
    for (int id : ids) texts.push_back(textOf(session_->WaitResponse(id, 30s)));
    return texts;
  }

  CLIRunner runner_;
  std::unique_ptr<MCPSession> session_;
  int lastID_ = 0;
  std::vector<int> sent_;
};

// ---- HTTP/1.1 ----

// Kept connections whose path died: a tool call that went out on one is
// answered within seconds (the connection's unacknowledged data gives up
// after 15 s, not after TCP's fifteen minutes nor the call's 120 s), is not
// sent again, and says it may or may not have run; the calls after it go out
// on a new connection rather than on the other dead ones.
TEST_F(ServeNetworkTest, CallsOnADeadPathAreAnsweredWithinSecondsAndNeverRunTwice) {
  FakeBackend backend;
  FakeTool slow{"slow", "Answers after a while.", R"({"type":"object"})", [](const json&) {
                  Reply r = Reply::Result(TextResult("slow done"));
                  r.After = 300ms;
                  return r;
                }};
  backend.SetTools({{"x", "Does x.", R"({"type":"object"})", nullptr}, slow});
  FaultRelay relay(backend.Port());
  Start(relay.URL(), FakeBackend::kTestAPIKey);
  // Three kept connections: three calls at once.
  for (const auto& text : Burst(3, "slow")) EXPECT_EQ(text, "slow done");
  ASSERT_EQ(relay.Connections(), 3);
  if (!relay.BlackHoleEstablished()) GTEST_SKIP() << "this system cannot black-hole a connection";
  const size_t calls_before = backend.Calls("tools/call").size();

  const std::string lost = CallTool("x");  // within the 30 s the call waits
  EXPECT_TRUE(lost.starts_with("error: VEXA error: The connection to VEXA was lost")) << lost;
  EXPECT_NE(lost.find(kMayOrMayNot), std::string::npos) << lost;

  // The two other dead ones, though idle, are no longer trusted once one died:
  // not another 15 seconds on one of them.
  const auto after_loss = std::chrono::steady_clock::now();
  auto listed = Call("tools/list");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["tools"][0]["name"], "x") << listed->dump();
  EXPECT_EQ(CallTool("x"), "x {}");
  EXPECT_LT(std::chrono::steady_clock::now() - after_loss, 10s);
  // The tool call that was lost never reached the backend; nothing ran twice.
  size_t x_calls = 0;
  for (const auto& r : backend.Calls("tools/call")) {
    if (r.JSON()["params"]["name"] == "x") ++x_calls;
  }
  EXPECT_EQ(backend.Calls("tools/call").size() - calls_before, 1u);
  EXPECT_EQ(x_calls, 1u);
  EXPECT_EQ(relay.Connections(), 4);
}

// A call the backend works on in silence for longer than the bound on
// unacknowledged data and the keep-alive idle time still gets its reply: the
// backend's kernel answers the keep-alive probes.
TEST_F(ServeNetworkTest, ALongSilentCallOnALiveConnectionKeepsItsTime) {
  FakeBackend backend;
  backend.SetTools({{"slow", "Answers after a while.", R"({"type":"object"})", [](const json&) {
                       Reply r = Reply::Result(TextResult("slow done"));
                       r.After = 20s;
                       return r;
                     }}});
  Start(backend.URL(), FakeBackend::kTestAPIKey);
  EXPECT_EQ(textOf(Call("tools/call", callParams("slow"), 60s)), "slow done");
}

// A backend that reads a call and closes the connection without a reply:
// libcurl on its own would send the call again on a kept connection (it
// rewinds the body), running a tool call twice. On a kept connection and on
// a new one alike, the tool call reaches the backend once and its answer
// says it may or may not have run; tools/list is sent once more and answered.
TEST_F(ServeNetworkTest, ABackendThatClosesWithoutAReplyRunsAToolCallOnce) {
  std::mutex mu;
  std::map<std::string, int> seen;  // method or tool name -> requests received
  std::string drop;                 // what to read and not answer, once
  bool close_after_reply = false;   // answer with "Connection: close"
  RawHTTPServer peer([&](RawConnection& conn, const RawRequest& req) {
    const json rpc = json::parse(req.Body, nullptr, false);
    if (!rpc.is_object()) {  // the playbook: none here
      conn.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const std::string method = rpc.value("method", "");
    const std::string what = method == "tools/call" ? rpc["params"].value("name", "") : method;
    bool close = false;
    {
      std::lock_guard lock(mu);
      ++seen[what];
      if (what == drop) {
        drop.clear();
        close = true;
      }
    }
    if (close) return conn.Close();
    json result = {{"content", {{{"type", "text"}, {"text", "ran " + what}}}}};
    if (method == "initialize") result = {{"protocolVersion", "2024-11-05"}};
    if (method == "tools/list")
      result = {{"tools", {{{"name", "write"}, {"inputSchema", {{"type", "object"}}}}}}};
    const std::string body = json{{"jsonrpc", "2.0"}, {"id", rpc["id"]}, {"result", result}}.dump();
    std::lock_guard lock(mu);
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
              std::string(close_after_reply ? "Connection: close\r\n" : "") +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    if (close_after_reply) conn.Close();
  });
  Start(peer.URL(), FakeBackend::kTestAPIKey);
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "on a kept connection" : "on a new connection");
    for (const std::string what : {"write", "tools/list"}) {
      SCOPED_TRACE(what);
      {
        std::lock_guard lock(mu);
        close_after_reply = !kept;
      }
      EXPECT_EQ(CallTool("warm"), "ran warm");  // leaves a kept connection, or none
      {
        std::lock_guard lock(mu);
        close_after_reply = false;
        drop = what;
        seen[what] = 0;
      }
      if (what == "write") {
        const std::string text = CallTool("write");
        EXPECT_TRUE(text.starts_with("error: VEXA error: The connection to VEXA was lost")) << text;
        EXPECT_NE(text.find(kMayOrMayNot), std::string::npos) << text;
      } else {
        auto listed = Call("tools/list");
        ASSERT_TRUE(listed);
        EXPECT_EQ((*listed)["result"]["tools"][0]["name"], "write") << listed->dump();
      }
      std::lock_guard lock(mu);
      EXPECT_EQ(seen[what], what == "write" ? 1 : 2);
    }
  }
  EXPECT_EQ(CallTool("write"), "ran write");
}

// ---- HTTP/2 over TLS ----

class ServeH2Test : public ServeNetworkTest {
 protected:
  // Starts the Node backend (skipping without Node) behind a relay, and serve against the relay.
  void StartH2(NodeBackend::Options options = {}) {
    if (!NodeBackend::NodePath())
      GTEST_SKIP() << "node is not installed (scripts/install-deps.sh --node)";
    auto started = NodeBackend::Start(options);
    ASSERT_TRUE(started) << started.error().Message();
    backend_ = std::move(*started);
    relay_ = std::make_unique<FaultRelay>(backend_->Port());
    runner_.SetEnv("SSL_CERT_FILE", backend_->CAFile().string());
    Start(relay_->URL("https"), NodeBackend::kAPIKey);
  }

  std::unique_ptr<NodeBackend> backend_;
  std::unique_ptr<FaultRelay> relay_;
};

// Start-up, the first tools/list and a burst of sixteen calls all share the
// one h2 connection start-up opened: nothing waits for a connection of its own.
TEST_F(ServeH2Test, StartUpTheFirstListAndABurstShareOneConnection) {
  StartH2();
  if (!backend_) return;
  auto listed = Call("tools/list");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["tools"][0]["name"], "echo");
  std::set<std::string> texts;
  for (const auto& text : Burst(16, "echo")) texts.insert(text);
  EXPECT_EQ(texts.size(), 16u);  // each call ran once: "echo #1" to "echo #16"
  EXPECT_TRUE(texts.contains("echo #1") && texts.contains("echo #16"));
  EXPECT_EQ(relay_->Connections(), 1);
  auto stats = backend_->Stats();
  EXPECT_EQ(stats["sessions"], 1) << stats.dump();
  EXPECT_EQ(stats["alpn"], json::array({"h2"})) << stats.dump();
  EXPECT_EQ(stats["methods"]["playbook"], 1) << stats.dump();
}

// A backend without h2: HTTP/1.1, with a connection per call of a burst, and
// those connections kept for the next burst.
TEST_F(ServeH2Test, FallsBackToHTTP1AndKeepsTheConnectionsABurstOpened) {
  StartH2({.H2 = false});
  if (!backend_) return;
  for (const auto& text : Burst(8, "slow", {{"ms", 300}})) EXPECT_EQ(text, "slow after 300 ms");
  const int after_first = relay_->Connections();
  EXPECT_GE(after_first, 8);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(CallTool("echo").starts_with("echo #"));
  for (const auto& text : Burst(8, "slow", {{"ms", 300}})) EXPECT_EQ(text, "slow after 300 ms");
  EXPECT_EQ(relay_->Connections(), after_first);
  auto stats = backend_->Stats();
  for (const auto& alpn : stats["alpn"]) EXPECT_EQ(alpn, "http/1.1");
}

// A backend that closes idle connections (in order: HTTP/2 with a GOAWAY,
// TLS with its close_notify): the next call connects again instead of going
// out on the closed connection, and over HTTP/1.1 resumes the earlier TLS
// session. (Node's HTTP/2 server does not resume a session whose connection
// has ended, so the h2 case shows the reconnection only.)
TEST_F(ServeH2Test, AConnectionTheBackendClosedIsReplacedAndItsSessionResumed) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "HTTP/1.1");
    StartH2({.H2 = h2, .IdleClose = 300ms});
    if (!backend_) return;
    EXPECT_EQ(CallTool("echo"), "echo #1");
    std::this_thread::sleep_for(1s);  // the backend closes it after 300 ms idle
    EXPECT_EQ(CallTool("echo"), "echo #2");
    auto stats = backend_->Stats();
    EXPECT_EQ(stats["connections"], 2) << stats.dump();
    if (!h2) {
      EXPECT_EQ(stats["resumed"], 1) << stats.dump();
    }
    EXPECT_EQ(stats["tools"]["echo"], 2) << stats.dump();
    TearDown();
    session_.reset();
    sent_.clear();
  }
}

// The h2 connection's path dies: the streams on it are answered within
// seconds; tools/list is fetched again on a new connection, the tool call is
// not sent again; and a backend that reads a call and drops the connection
// gets it once.
TEST_F(ServeH2Test, ADeadConnectionAndADroppedCallAreAnsweredAndRunAtMostOnce) {
  StartH2();
  if (!backend_) return;
  EXPECT_EQ(CallTool("echo"), "echo #1");
  if (!relay_->BlackHoleEstablished()) GTEST_SKIP() << "this system cannot black-hole a connection";
  const int list_id = ++lastID_, call_id = ++lastID_;
  ASSERT_TRUE(Send(list_id, "tools/list"));
  ASSERT_TRUE(Send(call_id, "tools/call", callParams("echo")));
  auto listed = session_->WaitResponse(list_id, 40s);
  ASSERT_TRUE(listed) << "no answer to tools/list on a dead connection";
  EXPECT_EQ((*listed)["result"]["tools"][0]["name"], "echo") << listed->dump();
  const std::string lost = textOf(session_->WaitResponse(call_id, 40s));
  EXPECT_NE(lost.find(kMayOrMayNot), std::string::npos) << lost;
  EXPECT_EQ(CallTool("echo"), "echo #2");  // the lost call never reached the backend

  const std::string dropped = CallTool("drop");
  EXPECT_NE(dropped.find(kMayOrMayNot), std::string::npos) << dropped;
  EXPECT_EQ(backend_->ToolCalls("drop"), 1);
  EXPECT_EQ(CallTool("echo"), "echo #3");
}

}  // namespace
}  // namespace vexa::testing
