#include "mcp/internal/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "mcp/internal/server/signedout.h"
#include "shared/auth/errors.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"
#include "testing/fake_backend.h"
#include "testing/gate.h"
#include "testing/log_capture.h"
#include "testing/mcp_session.h"

namespace vexa::mcp::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeBackend;
using testing::FakeTool;
using testing::Gate;
using testing::InputPipe;
using testing::IsCompactJSONMessage;
using testing::LogCapture;
using testing::OutputLines;
using testing::Reply;

constexpr const char* kCredentialsPath = "/home/film/.vexa/credentials.json";

// The test's credentials: the fake backend's key, under a fixed description.
// Headers may block in general, so unless `immediate` the server fetches them
// on its worker, as it does for a token refresh.
class fakeProvider : public auth::Provider {
 public:
  // With `slow`, Headers() waits for it to open, as a slow token refresh would.
  // `version` counts sign-ins: each sends a key of its own.
  fakeProvider(bool immediate, Gate* slow, int version = 0)
      : immediate_(immediate), slow_(slow), version_(version) {}
  static std::string KeyOf(int version) {
    return version == 0 ? FakeBackend::kTestAPIKey : fmt::format("vexa-key-of-sign-in-{}", version);
  }
  int Version() const { return version_; }
  std::string Describe() override {
    return version_ == 0 ? "API key vx_t…9f3a (VEXA_API_KEY)" : fmt::format("API key of sign-in {}", version_);
  }
  Result<auth::HeaderMap> Headers() override {
    if (slow_ != nullptr) slow_->Wait();
    return auth::HeaderMap{{"x-api-key", KeyOf(version_)}};
  }
  std::optional<Result<auth::HeaderMap>> TryHeaders() override {
    if (!immediate_) return std::nullopt;
    return Headers();
  }
  std::string Method() override { return "api_key"; }

 private:
  const bool immediate_;
  Gate* slow_;
  const int version_;
};

// The raw "arguments" text a tools/call carried to the backend.
std::string sentArguments(const testing::RecordedRequest& r) {
  std::string_view params, arguments;
  if (!vexa::json::DecodeObject(r.Body, {vexa::json::VerbatimField("params", &params)}) ||
      !vexa::json::DecodeObject(params, {vexa::json::VerbatimField("arguments", &arguments)})) {
    return "<unreadable>";
  }
  return std::string(arguments);
}
std::string sentName(const testing::RecordedRequest& r) {
  auto body = r.JSON();
  return body["params"].value("name", "<none>");
}

// One in-process server on a real pipe, with fake credentials and the fake
// backend on loopback. By default the backend lists one tool and answers every
// call with "ok".
class harness {
 public:
  explicit harness(FakeBackend::Options options = {}) : Backend(options) {
    Cfg.APIURL = Backend.URL();
    Cfg.CredentialsPath = kCredentialsPath;
    Backend.SetReply("tools/list", Reply::Result(R"({"tools":[{"name":"list_projects"}]})"));
    Backend.SetReply("tools/call", Reply::Result(R"({"content":[{"type":"text","text":"ok"}]})"));
  }
  ~harness() {
    if (loop_.valid()) {
      In.Close();
      Finish();
    }
  }

  Hooks MakeHooks() {
    Hooks h;
    // The credentials file is pretended: its stamp carries file_version, and
    // it holds sign-in number credentials_version while signed_in.
    h.Resolve = [this](const config::Config&, const std::shared_ptr<auth::Provider>& current,
                       platform::FileStamp* stamp) -> Result<std::shared_ptr<auth::Provider>> {
      ++Resolves;
      if (stamp != nullptr) *stamp = platform::FileStamp{true, 1, 1, 1, FileVersion};
      if (!SignedIn) return Fail(Error(auth::ErrNotAuthenticated));
      const int version = CredentialsVersion;
      if (auto* p = dynamic_cast<fakeProvider*>(current.get()); p != nullptr && p->Version() == version) {
        return current;
      }
      ++ClientsMade;
      return std::make_shared<fakeProvider>(ImmediateHeaders, SlowHeaders, version);
    };
    if (WatchFile) {
      h.CredentialsChanged = [this](const config::Config&, const platform::FileStamp& stamp) {
        return stamp.ModifiedNs != FileVersion;
      };
    }
    h.StoredAccount = [this](const config::Config&, auth::Provider&) { return StoredAccount; };
    h.LoadPlaybook = [this](const Context& ctx, const config::Config&, std::shared_ptr<auth::Provider>,
                            std::shared_ptr<http::Client>) {
      PlaybookDeadline = ctx.Deadline();
      ++PlaybookLoads;
      return Playbook;
    };
    return h;
  }

  // Starts the loop (or, with `startup`, the whole start-up) on a thread of its own.
  void Start(bool startup = false) {
    IO io{In.Handle(), [this](char* b, size_t n) { return In.Read(b, n); },
          [this](std::span<const std::string_view> parts) { return Out.WriteParts(parts); },
          [this](unsigned char* b, size_t n) {
            if (RandomFails) return false;
            for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0xa0 + i);
            return true;
          }};
    Instance = std::make_unique<Server>(Cfg, std::move(io), MakeHooks());
    if (DrainLimit) Instance->SetDrainLimit(*DrainLimit);
    loop_ = std::async(std::launch::async, [this, startup] {
      if (startup) Instance->StartUp(Root);
      return Instance->Serve(Root);
    });
  }

  void Send(std::string_view line) { In.Write(std::string(line) + "\n"); }

  // Closes nothing; waits for the loop to return (bounded; a hang aborts the run).
  Result<void> Finish() {
    if (loop_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "serve did not return";
      std::abort();
    }
    auto r = loop_.get();
    for (const auto& line : Out.All()) {
      std::string why;
      EXPECT_TRUE(IsCompactJSONMessage(line, &why)) << why << ": " << line;
    }
    EXPECT_EQ(Out.Partial(), "");
    return r;
  }
  Result<void> CloseAndFinish() {
    In.Close();
    return Finish();
  }
  bool Running() { return loop_.wait_for(0ms) != std::future_status::ready; }

  // The next line, parsed; fails the test on timeout.
  json NextMessage() {
    auto line = Out.Next(10s);
    if (!line) {
      ADD_FAILURE() << "no output line";
      return json();
    }
    return json::parse(*line);
  }
  // Next message that answers `id`; others are collected in `others`.
  json ResponseTo(const json& id, std::vector<json>* others = nullptr) {
    for (int i = 0; i < 1000; ++i) {
      json msg = NextMessage();
      if (msg.is_null()) return msg;
      if (msg.contains("id") && msg["id"] == id) return msg;
      if (others != nullptr) others->push_back(msg);
    }
    return json();
  }

  FakeBackend Backend;
  config::Config Cfg;
  std::atomic<bool> SignedIn{false};
  std::atomic<int> CredentialsVersion{0};
  std::atomic<std::int64_t> FileVersion{0};
  bool WatchFile = false;
  std::atomic<bool> ImmediateHeaders{true};
  Gate* SlowHeaders = nullptr;
  std::optional<std::chrono::milliseconds> DrainLimit;
  std::atomic<bool> RandomFails{false};
  std::atomic<int> Resolves{0};
  std::atomic<int> ClientsMade{0};
  std::atomic<int> PlaybookLoads{0};
  std::optional<Context::Clock::time_point> PlaybookDeadline;
  std::string StoredAccount;
  std::string Playbook;
  InputPipe In;
  OutputLines Out;
  Context Root;
  std::unique_ptr<Server> Instance;

 private:
  std::future<Result<void>> loop_;
};

json request(const json& id, std::string_view method, const json& params = nullptr) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r;
}

std::string nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

constexpr const char* kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
constexpr const char* kBatchError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"vexa-mcp does not support JSON-RPC batching. Send one request per message."}})";

TEST(ServeTest, SortsEachLineIntoRequestNotificationOrError) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
    std::string log = "";
  };
  const std::vector<Case> cases = {
      {"empty line", "\n", {}},
      {"empty line with CR", "\r\n", {}},
      {"line of blanks", "   \n", {kParseError}, "WARN Ignoring unparseable message: unexpected end of JSON input"},
      {"empty batch", "[]\n", {kBatchError}, "WARN Rejected a JSON-RPC batch: batching is not supported"},
      {"batch after blanks", " \t[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]\n", {kBatchError}},
      {"broken batch", "[{\"id\":1,\n", {kBatchError}},
      {"literal null", "null\n", {}, "DEBUG notification \n"},
      {"empty object", "{}\n", {}, "DEBUG notification \n"},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n", {},
       "DEBUG notification notifications/initialized"},
      {"null id is a request", R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n",
       {R"({"jsonrpc":"2.0","id":null,"result":{}})"}},
      {"id without method", R"({"id":1})" "\n",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not supported: "}})"}},
      {"method that is a number", R"({"jsonrpc":"2.0","id":1,"method":5})" "\n", {kParseError},
       "json: cannot unmarshal number"},
      {"CRLF line end", "{\"id\":2,\"method\":\"ping\"}\r\n", {R"({"jsonrpc":"2.0","id":2,"result":{}})"}},
      {"last line without line feed", R"({"id":3,"method":"ping"})", {R"({"jsonrpc":"2.0","id":3,"result":{}})"}},
      {"id kept as written, compacted", R"({"id": { "z" : 1.0e+2 , "a" : [ ] } ,"method":"ping"})" "\n",
       {R"({"jsonrpc":"2.0","id":{"z":1.0e+2,"a":[]},"result":{}})"}},
      {"huge number id", R"({"id":123456789012345678901234567890e999,"method":"ping"})" "\n",
       {R"({"jsonrpc":"2.0","id":123456789012345678901234567890e999,"result":{}})"}},
      {"string id before initialize", R"({"jsonrpc":"2.0","id":"d-1","method":"server/discover"})" "\n",
       {R"({"jsonrpc":"2.0","id":"d-1","error":{"code":-32601,"message":"Method not supported: server/discover"}})"}},
      {"html in echoed method", R"({"id":1,"method":"<b>&amp;"})" "\n",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not supported: \u003cb\u003e\u0026amp;"}})"}},
      {"html in id", R"({"id":"<&>","method":"ping"})" "\n", {R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e","result":{}})"}},
      {"duplicate members, last wins", R"({"id":1,"method":"nope","id":2,"method":"ping"})" "\n",
       {R"({"jsonrpc":"2.0","id":2,"result":{}})"}},
      {"invalid UTF-8 replaced", "{\"id\":\"\xff\",\"method\":\"a\xc3\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":\"\\ufffd\",\"error\":{\"code\":-32601,\"message\":\"Method not supported: "
        "a\xef\xbf\xbd\"}}"}},
      {"nesting at the limit", R"({"id":1,"method":"ping","params":)" + nested(9999) + "}\n",
       {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
      {"nesting past the limit", R"({"id":1,"method":"ping","params":)" + nested(10000) + "}\n", {kParseError},
       "exceeded max depth"},
      {"very deep garbage", std::string(1'000'000, '{') + "\n", {kParseError}},
      {"truncated JSON", R"({"id":1,"method":"pi)" "\n", {kParseError}},
      {"trailing garbage", R"({"id":1,"method":"ping"} x)" "\n", {kParseError}},
      {"raw tab in a string", "{\"id\":1,\"method\":\"a\tb\"}\n", {kParseError}},
      {"binary garbage", std::string("\x00\x01\xfe\xff\x7f", 5) + "\n", {kParseError}},
      {"bare number", "42\n", {kParseError}},
      {"bare string", "\"ping\"\n", {kParseError}},
      {"jsonrpc of the wrong type", R"({"jsonrpc":2,"id":1,"method":"ping"})" "\n", {kParseError}},
      {"several lines", "\n{\"id\":1,\"method\":\"ping\"}\n\n", {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    harness h;
    h.Start();
    h.In.Write(c.input);
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    EXPECT_EQ(h.Out.All(), c.want);
    if (!c.log.empty()) {
      EXPECT_EQ(logs.Count(c.log), 1u) << logs.Text();
    }
    EXPECT_EQ(logs.Count("INFO Client closed the connection; shutting down"), 1u);
  }
}

TEST(ServeTest, AnswersTheMethods) {
  struct Case {
    std::string name;
    json request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ping", request(1, "ping"), R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"initialize, keys in order, no instructions", request(1, "initialize", {{"protocolVersion", "2024-11-05"}}),
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":true}},"protocolVersion":"2024-11-05","serverInfo":{"name":"vexa-mcp","version":"0.1.0"}}})"},
      {"initialize without params", request(2, "initialize"),
       R"({"jsonrpc":"2.0","id":2,"result":{"capabilities":{"tools":{"listChanged":true}},"protocolVersion":"2025-11-25","serverInfo":{"name":"vexa-mcp","version":"0.1.0"}}})"},
      {"resources are not supported", request(3, "resources/list"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not supported: resources/list"}})"},
      {"method names are exact", request(3, "Ping"),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not supported: Ping"}})"},
      {"tools/call without params", request(4, "tools/call"),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid tools/call params"}})"},
      {"tools/call with params that are not an object", request(5, "tools/call", "x"),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid tools/call params"}})"},
      {"tools/call with a name that is not text", request(6, "tools/call", {{"name", 7}}),
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid tools/call params"}})"},
      {"tools/call relayed", request(7, "tools/call", {{"name", "list_projects"}}),
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"ok"}]}})"},
      {"tools/list relayed", request(8, "tools/list"),
       R"({"jsonrpc":"2.0","id":8,"result":{"tools":[{"name":"list_projects"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    harness h;
    h.SignedIn = true;
    h.Start();
    h.Send(c.request.dump());
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    EXPECT_EQ(h.Out.All(), std::vector<std::string>{c.want});
    EXPECT_EQ(logs.Count("WARN"), 0u) << logs.Text();
  }
}

TEST(ServeTest, HeadersThatMayBlockAreFetchedOffTheLoop) {
  LogCapture logs;
  harness h;
  Gate refresh;
  h.SignedIn = true;
  h.ImmediateHeaders = false;
  h.SlowHeaders = &refresh;
  h.Start();
  h.Send(request(1, "tools/call", {{"name", "render"}}).dump());
  ASSERT_TRUE(logs.WaitFor("tools/call render"));
  // While the credentials are being refreshed, the loop answers everything else.
  h.Send(request(2, "ping").dump());
  EXPECT_EQ(h.NextMessage(), json::parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  h.Send(request(3, "tools/call", {{"name", "render"}}).dump());
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  json r = h.NextMessage();
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["content"][0]["text"], "VEXA error: Request cancelled.");
  EXPECT_EQ(h.Backend.Calls("tools/call").size(), 0u) << "the cancelled call never reached the backend";
  refresh.Open();
  EXPECT_EQ(h.ResponseTo(3)["result"]["content"][0]["text"], "ok");
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  EXPECT_EQ(h.Backend.Calls("tools/call").size(), 1u);
  EXPECT_EQ(h.Out.All().size(), 3u);
}

TEST(ServeTest, InitializeAnswersTheRequestedRevisionAndNeverLooksForCredentials) {
  struct Case {
    std::string name;
    json params;
    std::string answer;
    std::string warning;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {"2024-11-05", {{"protocolVersion", "2024-11-05"}}, "2024-11-05", ""},
      {"2025-03-26", {{"protocolVersion", "2025-03-26"}}, "2025-03-26", ""},
      {"Gemini CLI and Codex CLI", {{"protocolVersion", "2025-06-18"}}, "2025-06-18", ""},
      {"Claude Code",
       {{"protocolVersion", "2025-11-25"}, {"clientInfo", {{"name", "claude-code"}}}},
       "2025-11-25",
       ""},
      {"unknown revision",
       {{"protocolVersion", "2026-07-28"}},
       "2025-11-25",
       "WARN [a0a1a2a3] Client requested MCP protocol 2026-07-28, which we do not know. Answering "
       "with 2025-11-25."},
      {"no revision named", {{"capabilities", json::object()}}, "2025-11-25", ""},
      {"revision of the wrong type", {{"protocolVersion", 20250618}}, "2025-11-25", ""},
      {"a malformed clientInfo costs nothing else",
       {{"protocolVersion", "2025-06-18"}, {"clientInfo", "gemini"}},
       "2025-06-18",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    harness h;
    h.Start();
    h.Send(request(1, "initialize", c.params).dump());
    json r = h.ResponseTo(1);
    h.Send(request(2, "ping").dump());
    EXPECT_EQ(h.ResponseTo(2)["result"], json::object());
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    EXPECT_EQ(r["result"]["protocolVersion"], c.answer);
    EXPECT_EQ(h.Resolves, 0);
    EXPECT_EQ(logs.Count("WARN"), c.warning.empty() ? 0u : 1u) << logs.Text();
    if (!c.warning.empty()) {
      // Tagged with the request's tag (the harness's random bytes are a0 a1 a2 a3).
      EXPECT_EQ(logs.Count(c.warning), 1u) << logs.Text();
    }
  }
}

// The texts follow the host that sent initialize: Claude Code's (and an
// unnamed client's) stay as they always were; other hosts get texts that
// name no host.
TEST(SignInTest, TextsFollowTheHostNamedInInitialize) {
  const Error why(auth::ErrNotAuthenticated);
  struct Case {
    std::string name;
    json client_info;  // null: no clientInfo
    HostKind kind;
  };
  const std::vector<Case> cases = {
      {"Claude Code", {{"name", "claude-code"}, {"version", "2.1.348"}}, HostKind::kClaudeCode},
      {"unnamed client", nullptr, HostKind::kClaudeCode},
      {"Gemini CLI", {{"name", "gemini-cli-mcp-client"}, {"version", "0.0.1"}}, HostKind::kOther},
      {"Codex CLI", {{"name", "codex-mcp-client"}, {"version", "0.177.3"}}, HostKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.StoredAccount = "ana@studio.film";
    h.Start(/*startup=*/true);
    json params = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}};
    if (!c.client_info.is_null()) params["clientInfo"] = c.client_info;
    h.Send(request(1, "initialize", params).dump());
    EXPECT_EQ(h.ResponseTo(1)["result"]["instructions"], signedOutInstructions(why, c.kind));
    h.Send(request(2, "tools/call", {{"name", "list_projects"}}).dump());
    EXPECT_EQ(h.ResponseTo(2)["result"], signedOutResult(why, kCredentialsPath, c.kind));
    h.SignedIn = true;
    h.Send(request(3, "tools/call", {{"name", "vexa_connect"}}).dump());
    EXPECT_EQ(h.ResponseTo(3)["result"], connectedResult("ana@studio.film", c.kind));
    ASSERT_TRUE(h.CloseAndFinish().has_value());
  }
}

// The lines after the first (initialize's answer), less the one line `last`
// (a ping sent after the batch, whose answer may come before the batch's).
std::vector<std::string> answersBetween(const std::vector<std::string>& lines,
                                        const std::string& last) {
  std::vector<std::string> rest;
  int seen_last = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i] == last && seen_last++ == 0) continue;
    rest.push_back(lines[i]);
  }
  EXPECT_EQ(seen_last, 1);
  return rest;
}

// Only 2025-03-26 has JSON-RPC batches: under it a batch is answered with one
// array; under every other revision, and before initialize, it is refused.
TEST(ServeTest, BatchesAreAnsweredOnlyUnderTheRevisionThatHasThem) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
      R"({"jsonrpc":"2.0","id":"l","method":"tools/list"},5,{"jsonrpc":"2.0","id":9,"method":"initialize"}])";
  for (const char* revision : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(revision);
    LogCapture logs;
    harness h;
    h.SignedIn = true;
    h.Start();
    h.Send(request(0, "initialize", {{"protocolVersion", revision}}).dump());
    EXPECT_EQ(h.ResponseTo(0)["result"]["protocolVersion"], revision);
    h.Send(batch);
    h.Send(request(2, "ping").dump());
    h.ResponseTo(2);
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    // The initialize response first; the batch's answer and the ping's in either order.
    const auto lines = answersBetween(h.Out.All(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    ASSERT_EQ(lines.size(), 1u);
    if (std::string(revision) != "2025-03-26") {
      EXPECT_EQ(lines[0], kBatchError);
      continue;
    }
    json answer = json::parse(lines[0]);
    ASSERT_TRUE(answer.is_array()) << lines[0];
    std::set<std::string> got;
    for (const auto& r : answer) got.insert(r.dump());
    EXPECT_EQ(
        got,
        (std::set<std::string>{
            R"({"id":1,"jsonrpc":"2.0","result":{}})",
            R"({"id":"l","jsonrpc":"2.0","result":{"tools":[{"name":"list_projects"}]}})",
            R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})",
            R"({"error":{"code":-32600,"message":"initialize must not be sent in a batch"},"id":9,)"
            R"("jsonrpc":"2.0"})",
        }));
    EXPECT_EQ(logs.Count("DEBUG notification notifications/initialized"), 1u);
  }
}

TEST(ServeTest, BatchEdgesUnderTheRevisionThatHasThem) {
  struct Case {
    std::string name;
    std::string line;
    std::string want;  // empty: nothing written
  };
  const std::vector<Case> cases = {
      {"empty batch", "[]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"broken batch", "[{\"id\":1,", kParseError},
      {"notifications only",
       R"([{"method":"notifications/initialized"},{"method":"notifications/cancelled"}])", ""},
      {"one request", R"( [ {"id":"x","method":"ping"} ] )",
       R"([{"jsonrpc":"2.0","id":"x","result":{}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.Start();
    h.Send(request(0, "initialize", {{"protocolVersion", "2025-03-26"}}).dump());
    h.ResponseTo(0);
    h.Send(c.line);
    h.Send(request(2, "ping").dump());
    h.ResponseTo(2);
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    EXPECT_EQ(answersBetween(h.Out.All(), R"({"jsonrpc":"2.0","id":2,"result":{}})"),
              c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
  }
}

TEST(ServeTest, PassesBackendResultsThroughByteForByte) {
  harness h;
  h.SignedIn = true;
  h.Backend.SetReply("tools/call",
                     Reply::Result(" {\n  \"z\" : 1.0e+2,\n  \"a\": [ 0.10, -0, 1E400 ],\n  \"html\": "
                                   "\"<script>&amp;</script>\",\n"
                                   "  \"u\": \"\\u00e9 caf\xc3\xa9 \xe2\x80\x94\", \"z\": null\n}\n"));
  h.Backend.SetReply("tools/list", Reply::Result("{\"tools\": [ {\"name\": \"b\", \"inputSchema\": "
                                                 "{\"type\":\"object\"}}, {\"name\":\"a\"} ]}"));
  h.Start();
  h.Send(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"render","arguments":{ "shot" : 1.50 , "b":[ ] }}})");
  h.Send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  std::set<std::string> got;
  for (const auto& l : h.Out.All()) got.insert(l);
  EXPECT_EQ(got, (std::set<std::string>{
                     "{\"jsonrpc\":\"2.0\",\"id\":\"c\",\"result\":{\"z\":1.0e+2,\"a\":[0.10,-0,1E400],\"html\":"
                     "\"\\u003cscript\\u003e\\u0026amp;\\u003c/script\\u003e\",\"u\":\"\\u00e9 caf\xc3\xa9 "
                     "\xe2\x80\x94\",\"z\":null}}",
                     R"({"jsonrpc":"2.0","id":"l","result":{"tools":[{"name":"b","inputSchema":{"type":"object"}},{"name":"a"}]}})",
                 }));
  auto calls = h.Backend.Calls("tools/call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(sentName(calls[0]), "render");
  EXPECT_EQ(sentArguments(calls[0]), R"({"shot":1.50,"b":[]})");
}

TEST(ServeTest, ToolCallParamsReachTheBackendAsDecoded) {
  struct Case {
    std::string name;
    std::string params;
    std::string want_name, want_arguments;
  };
  const std::vector<Case> cases = {
      {"no arguments", R"({"name":"list_projects"})", "list_projects", "{}"},
      {"no name", R"({"arguments":{"a":1}})", "", R"({"a":1})"},
      {"params null", "null", "", "{}"},
      {"escaped name", R"({"name":"a\/b\u00e9"})", "a/b\xc3\xa9", "{}"},
      {"null arguments kept", R"({"name":"x","arguments":null})", "x", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.SignedIn = true;
    h.Start();
    h.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + c.params + "}");
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    auto calls = h.Backend.Calls("tools/call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(sentName(calls[0]), c.want_name);
    EXPECT_EQ(sentArguments(calls[0]), c.want_arguments);
  }
}

TEST(ServeTest, MapsBackendFailures) {
  struct Case {
    std::string name;
    std::string method;
    Reply reply;
    std::string want;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"call fails", "tools/call",
       Reply::Error(jsonrpc::kServerError, "Cannot reach VEXA backend at http://x/mcp: refused. Check <VEXA_API_URL>."),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"VEXA error: Cannot reach VEXA backend at http://x/mcp: refused. Check \u003cVEXA_API_URL\u003e.","type":"text"}],"isError":true}})",
       "WARN [a0a1a2a3] tools/call render failed: Cannot reach"},
      {"list fails", "tools/list", Reply::Status(401),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"VEXA rejected the credentials (401/403). Run `vexa-mcp login` again."}})",
       "WARN [a0a1a2a3] tools/list failed: VEXA rejected"},
      {"call reply that is not JSON", "tools/call", Reply::Body(R"({"jsonrpc":"2.0","id":1,"result":{"a":)"),
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"VEXA error: VEXA backend returned a response we could not read. Please try again, and contact support with the time if it keeps happening.","type":"text"}],"isError":true}})",
       "WARN [a0a1a2a3] tools/call render failed: VEXA backend returned a response we could not read."},
      {"list reply without a result", "tools/list", Reply::Body(R"({"jsonrpc":"2.0","id":1})"),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"vexa-mcp could not encode the response to this request."}})",
       "ERROR Could not encode response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    harness h;
    h.SignedIn = true;
    h.Backend.SetReply(c.method, c.reply);
    h.Start();
    h.Send(request(1, c.method, {{"name", "render"}}).dump());
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    EXPECT_EQ(h.Out.All(), std::vector<std::string>{c.want});
    EXPECT_EQ(logs.Count(c.log), 1u) << logs.Text();
  }
}

TEST(SignInTest, SignedOutListThenCredentialsAppear) {
  LogCapture logs;
  harness h;
  h.Start();
  h.Send(request(1, "tools/list").dump());
  json list = h.ResponseTo(1);
  EXPECT_EQ(list["result"], signedOutCatalog());
  ASSERT_EQ(list["result"]["tools"].size(), 1u);
  EXPECT_EQ(list["result"]["tools"][0]["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));

  h.Send(request(2, "tools/call", {{"name", "vexa_connect"}}).dump());
  json call = h.ResponseTo(2);
  EXPECT_EQ(call["result"], signedOutResult(Error(auth::ErrNotAuthenticated), kCredentialsPath));
  EXPECT_EQ(call["result"]["isError"], true);

  h.SignedIn = true;
  h.Send(request(3, "tools/list").dump());
  // The notification comes first, then the live list.
  EXPECT_EQ(h.NextMessage(), json::parse(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"));
  EXPECT_EQ(h.ResponseTo(3)["result"], json::parse(R"({"tools":[{"name":"list_projects"}]})"));

  h.Send(request(4, "tools/list").dump());
  h.Send(request(5, "tools/call", {{"name", "vexa_connect"}}).dump());
  EXPECT_EQ(h.ResponseTo(4)["result"]["tools"][0]["name"], "list_projects");
  ASSERT_TRUE(h.CloseAndFinish().has_value());

  size_t notes = 0;
  for (const auto& l : h.Out.All()) notes += l.find("list_changed") != std::string::npos;
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(h.ClientsMade, 1);
  EXPECT_EQ(h.Backend.Calls("tools/call").size(), 0u) << "the connect tool is answered locally";
  EXPECT_EQ(logs.Count("WARN [a0a1a2a3] tools/list while signed out: Not authenticated with VEXA."), 1u);
  EXPECT_EQ(logs.Count("tools/call vexa_connect while signed out: Not authenticated"), 1u);
  EXPECT_EQ(logs.Count("INFO Credentials appeared (API key vx_t…9f3a (VEXA_API_KEY)); VEXA tools are live"), 1u);
  EXPECT_EQ(logs.Count("vexa_connect called after sign-in; answering locally"), 1u);
}

TEST(SignInTest, NoNotificationWithoutASignedOutList) {
  harness h;
  h.Start();
  h.Send(request(1, "tools/call", {{"name", "render"}}).dump());
  EXPECT_EQ(h.ResponseTo(1)["result"]["isError"], true);
  h.SignedIn = true;
  h.Send(request(2, "tools/call", {{"name", "render"}}).dump());
  EXPECT_EQ(h.ResponseTo(2)["result"]["content"][0]["text"], "ok");
  h.Send(request(3, "tools/list").dump());
  h.ResponseTo(3);
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  for (const auto& l : h.Out.All()) EXPECT_EQ(l.find("list_changed"), std::string::npos) << l;
}

TEST(SignInTest, ConcurrentRequestsMakeOneClientAndOneNotification) {
  harness h;
  h.Start();
  h.Send(request(0, "tools/list").dump());
  h.ResponseTo(0);
  h.SignedIn = true;
  for (int i = 1; i <= 30; ++i) h.Send(request(i, i % 2 ? "tools/list" : "tools/call", {{"name", "x"}}).dump());
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  size_t notes = 0, responses = 0;
  for (const auto& l : h.Out.All()) {
    json m = json::parse(l);
    if (m.contains("method")) ++notes;
    if (m.contains("result")) ++responses;
  }
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(responses, 31u);
  EXPECT_EQ(h.ClientsMade, 1);
}

// After the backend refuses the credentials the next request reads them
// again: while the file holds the same ones they stay (and are refused
// again); once a sign-in elsewhere replaced them, the new ones are taken
// without a restart.
TEST(SignInTest, ARefusalRereadsTheCredentialsAndTakesANewSignIn) {
  LogCapture logs;
  harness h;
  h.SignedIn = true;
  h.Start();
  auto call = [&](int id) {
    h.Send(request(id, "tools/call", {{"name", "render"}}).dump());
    return h.ResponseTo(id)["result"];
  };
  EXPECT_EQ(call(1)["content"][0]["text"], "ok");
  EXPECT_EQ(h.Resolves, 1);

  h.Backend.Revoke(FakeBackend::kTestAPIKey);
  EXPECT_EQ(call(2)["isError"], true);
  EXPECT_EQ(h.Resolves, 1) << "read again only once something was refused";
  EXPECT_EQ(call(3)["isError"], true);
  EXPECT_EQ(h.Resolves, 2);
  EXPECT_EQ(h.ClientsMade, 1) << "the same credentials keep their client";

  // `vexa-mcp login` in a terminal.
  h.Backend.AcceptAPIKey(fakeProvider::KeyOf(1));
  h.CredentialsVersion = 1;
  EXPECT_EQ(call(4)["content"][0]["text"], "ok");
  EXPECT_EQ(call(5)["content"][0]["text"], "ok");
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  EXPECT_EQ(h.Resolves, 3);
  EXPECT_EQ(h.ClientsMade, 2);
  auto calls = h.Backend.Calls("tools/call");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].Header("x-api-key"), fakeProvider::KeyOf(1));
  EXPECT_EQ(logs.Count("INFO Credentials changed (API key of sign-in 1); using them from now on"), 1u);
  for (const auto& l : h.Out.All()) EXPECT_EQ(l.find("list_changed"), std::string::npos) << l;
}

// A server watching the credentials file follows a logout and a new login
// made in another process: signed out within about a second (the connect
// tool again, announced), then live again, announced once more.
TEST(SignInTest, LogoutAndLoginElsewhereReachARunningServer) {
  LogCapture logs;
  harness h;
  h.SignedIn = true;
  h.WatchFile = true;
  h.Start();
  h.Send(request(1, "tools/list").dump());
  EXPECT_EQ(h.ResponseTo(1)["result"]["tools"][0]["name"], "list_projects");

  h.SignedIn = false;  // vexa-mcp logout
  ++h.FileVersion;
  EXPECT_EQ(h.NextMessage(), json::parse(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"));
  h.Send(request(2, "tools/list").dump());
  EXPECT_EQ(h.ResponseTo(2)["result"], signedOutCatalog());
  h.Send(request(3, "tools/call", {{"name", "render"}}).dump());
  EXPECT_EQ(h.ResponseTo(3)["result"], signedOutResult(Error(auth::ErrNotAuthenticated), kCredentialsPath));

  h.Backend.AcceptAPIKey(fakeProvider::KeyOf(1));
  h.CredentialsVersion = 1;  // vexa-mcp login
  h.SignedIn = true;
  ++h.FileVersion;
  EXPECT_EQ(h.NextMessage(), json::parse(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"));
  h.Send(request(4, "tools/list").dump());
  EXPECT_EQ(h.ResponseTo(4)["result"]["tools"][0]["name"], "list_projects");
  ASSERT_TRUE(h.CloseAndFinish().has_value());

  EXPECT_EQ(h.Backend.Calls("tools/call").size(), 0u) << "nothing was sent for the signed-out account";
  EXPECT_EQ(logs.Count("WARN Credentials are no longer usable; serving signed out: Not authenticated"), 1u);
  EXPECT_EQ(logs.Count("INFO Credentials appeared (API key of sign-in 1); VEXA tools are live"), 1u);
}

// A key from the environment is never replaced: no refusal and no change of
// the file makes the server read credentials again.
TEST(SignInTest, TheEnvironmentKeyIsNeverReadAgain) {
  harness h;
  h.Cfg.EnvAPIKey = FakeBackend::kTestAPIKey;
  h.SignedIn = true;
  h.WatchFile = true;
  h.Start();
  h.Backend.Revoke(FakeBackend::kTestAPIKey);
  h.Send(request(1, "tools/call", {{"name", "render"}}).dump());
  EXPECT_EQ(h.ResponseTo(1)["result"]["isError"], true);
  ++h.FileVersion;
  h.CredentialsVersion = 1;
  std::this_thread::sleep_for(signIn::kCredentialsLook + 200ms);  // time for a look at the file
  h.Send(request(2, "tools/call", {{"name", "render"}}).dump());
  EXPECT_EQ(h.ResponseTo(2)["result"]["isError"], true);
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  EXPECT_EQ(h.Resolves, 1);
}

TEST(SignInTest, AccountComesFromTheStoredCredentialsUnlessTheEnvironmentKeyIsUsed) {
  struct Case {
    std::string name;
    std::string env_key, stored;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"stored account", "", "ana@studio.film",
       "VEXA is connected and signed in (ana@studio.film). The filmmaking tools are available now \u2014 go ahead and "
       "retry what the filmmaker asked for."},
      {"no account stored", "", "",
       "VEXA is connected and signed in (this computer). The filmmaking tools are available now \u2014 go ahead and "
       "retry what the filmmaker asked for."},
      {"environment key", "vx_live_0123456789", "ana@studio.film",
       "VEXA is connected and signed in (this computer). The filmmaking tools are available now \u2014 go ahead and "
       "retry what the filmmaker asked for."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.Cfg.EnvAPIKey = c.env_key;
    h.StoredAccount = c.stored;
    h.SignedIn = true;
    h.Start();
    h.Send(request(1, "tools/call", {{"name", "vexa_connect"}}).dump());
    json r = h.ResponseTo(1);
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    json want = {{"content", json::array({{{"type", "text"}, {"text", c.want_text}}})}};
    EXPECT_EQ(r["result"], want);
    EXPECT_FALSE(r["result"].contains("isError"));
  }
}

// A request leaves the in-flight table before its answer is written, so a
// cancel sent once the answer has been read finds nothing.
bool cancelIsUnknown(harness& h, LogCapture& logs, const std::string& id) {
  const std::string want = "cancel for unknown request " + id + "; already done";
  const size_t before = logs.Count(want);
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}");
  for (int i = 0; i < 2500 && logs.Count(want) == before; ++i) std::this_thread::sleep_for(2ms);
  return logs.Count(want) == before + 1;
}

// A tool whose calls wait at the backend until `gate` opens (or ten seconds pass).
FakeTool heldTool(std::string name, Gate& gate, std::string result = R"({"content":[]})") {
  return FakeTool{std::move(name), "held", R"({"type":"object"})", [&gate, result](const json&) {
                    gate.Wait();
                    return Reply::Result(result);
                  }};
}

TEST(CancelTest, CancelsOnlyTheRequestWithThatExactId) {
  LogCapture logs;
  harness h;
  Gate never;
  h.SignedIn = true;
  h.Backend.ClearReply("tools/call");
  h.Backend.SetTools({heldTool("slow", never)});
  h.Start();
  h.Send(request("1", "tools/call", {{"name", "slow"}}).dump());
  ASSERT_TRUE(h.Backend.WaitForRequests(1, 5s));
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})");
  ASSERT_TRUE(logs.WaitFor("DEBUG cancel for unknown request 1; already done"));
  EXPECT_EQ(h.Out.All().size(), 0u);
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1"}})");
  json r = h.ResponseTo("1");
  EXPECT_EQ(r["result"]["content"][0]["text"], "VEXA error: Request cancelled.");
  EXPECT_EQ(r["result"]["isError"], true);
  EXPECT_EQ(logs.Count(R"(INFO Cancelled request "1" at the client's request)"), 1u) << logs.Text();
  // Once answered, the id is unknown again and nothing more is written.
  EXPECT_TRUE(cancelIsUnknown(h, logs, R"("1")")) << logs.Text();
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"no id"}})");
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[1]})");
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  never.Open();
  EXPECT_EQ(h.Out.All().size(), 1u);
  EXPECT_EQ(logs.Count("DEBUG cancelled notification without a requestId; ignoring"), 3u);
}

TEST(CancelTest, TheLaterOfTwoRequestsWithOneIdOwnsTheEntry) {
  LogCapture logs;
  harness h;
  Gate release_first, never;
  h.SignedIn = true;
  h.Backend.ClearReply("tools/call");
  h.Backend.SetTools({heldTool("a", release_first, R"({"first":true})"), heldTool("b", never)});
  h.Start();
  h.Send(request(7, "tools/call", {{"name", "a"}}).dump());
  ASSERT_TRUE(h.Backend.WaitForRequests(1, 5s));
  h.Send(request(7, "tools/call", {{"name", "b"}}).dump());
  ASSERT_TRUE(h.Backend.WaitForRequests(2, 5s));
  h.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  EXPECT_EQ(h.ResponseTo(7)["result"]["content"][0]["text"], "VEXA error: Request cancelled.");
  EXPECT_EQ(logs.Count("WARN [a0a1a2a3] tools/call b failed: Request cancelled."), 1u)
      << logs.Text();
  // The later request's end removed the entry, so the earlier one can no longer be cancelled.
  ASSERT_TRUE(cancelIsUnknown(h, logs, "7"));
  release_first.Open();
  EXPECT_EQ(h.ResponseTo(7)["result"], json::parse(R"({"first":true})"));
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  never.Open();
}

TEST(ServeTest, RunsRequestsConcurrentlyAndWaitsForThemAtTheEnd) {
  constexpr int kCalls = 64;
  LogCapture logs;
  FakeBackend::Options options;
  options.Threads = kCalls + 16;  // one backend thread per connection
  harness h(options);
  h.SignedIn = true;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Gate finish;
  h.Backend.ClearReply("tools/call");
  h.Backend.SetTools({FakeTool{"x", "", R"({"type":"object"})", [&](const json&) {
                                 {
                                   std::unique_lock lock(mu);
                                   ++arrived;
                                   cv.notify_all();
                                   // Every call waits for all the others: this passes only if they all run at once.
                                   if (!cv.wait_for(lock, 10s, [&] { return arrived == kCalls; })) {
                                     return Reply::Status(500, "not concurrent");
                                   }
                                 }
                                 finish.Wait();
                                 return Reply::Result("{}");
                               }}});
  h.Start();
  for (int i = 0; i < kCalls; ++i) h.Send(request(i, "tools/call", {{"name", "x"}}).dump());
  h.In.Close();
  ASSERT_TRUE(logs.WaitFor("Client closed the connection; shutting down"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == kCalls; }));
  }
  EXPECT_TRUE(h.Running()) << "serve must wait for the running requests";
  EXPECT_EQ(h.Out.All().size(), 0u);
  finish.Open();
  ASSERT_TRUE(h.Finish().has_value());
  std::set<int> ids;
  for (const auto& l : h.Out.All()) {
    json m = json::parse(l);
    EXPECT_EQ(m["result"], json::object());
    ids.insert(m["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
}

TEST(ServeTest, GivesEachRequestAFreshTagOrReqWhenRandomFails) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "random fails" : "random works");
    LogCapture logs;
    harness h;
    h.RandomFails = fails;
    h.SignedIn = true;
    h.Start();
    h.Send(request(1, "tools/call", {{"name", "x"}}).dump());
    h.Send(request(2, "bogus").dump());
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    const std::string tag = fails ? "[req]" : "[a0a1a2a3]";
    EXPECT_EQ(logs.Count("INFO " + tag + " tools/call x"), 1u) << logs.Text();
    EXPECT_EQ(logs.Count("DEBUG " + tag + " Unsupported method bogus"), 1u) << logs.Text();
    // The loop's own lines carry no tag.
    EXPECT_EQ(logs.Count("Z INFO Client closed the connection"), 1u);
  }
}

TEST(ServeTest, ReadErrorEndsTheLoopAfterRunningRequests) {
  harness h;
  h.SignedIn = true;
  Gate gate;
  h.Backend.ClearReply("tools/call");
  h.Backend.SetTools({heldTool("x", gate)});
  h.Start();
  h.Send(request(1, "tools/call", {{"name", "x"}}).dump());
  ASSERT_TRUE(h.Backend.WaitForRequests(1, 5s));
  h.In.FailWith(Error::New("read /dev/stdin: input/output error"));
  gate.Open();
  auto r = h.Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "stdio read failed: read /dev/stdin: input/output error");
  EXPECT_EQ(h.Out.All().size(), 1u);
}

TEST(ServeTest, ALineOverThirtyTwoMebibytesIsAnsweredAndSkipped) {
  // A request padded to an exact size with a long string in its params.
  auto padded = [](size_t size) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":")";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  {
    harness h;
    h.Start();
    h.Send(padded(jsonrpc::kMaxMessageBytes - 1));
    h.Send(R"({"id":2,"method":"ping"})");
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    EXPECT_EQ(h.Out.All().size(), 2u);
  }
  {
    LogCapture logs;
    harness h;
    h.Start();
    h.Send(R"({"id":0,"method":"ping"})");
    h.Send(padded(jsonrpc::kMaxMessageBytes));
    h.Send(R"({"id":2,"method":"ping"})");
    ASSERT_TRUE(h.CloseAndFinish().has_value()) << "the session goes on";
    EXPECT_EQ(h.Out.All(), (std::vector<std::string>{
                               R"({"jsonrpc":"2.0","id":0,"result":{}})",
                               R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Message too large: vexa-mcp reads messages of at most 33554432 bytes (32 MiB) with the line end."}})",
                               R"({"jsonrpc":"2.0","id":2,"result":{}})",
                           }));
    EXPECT_EQ(
        logs.Count("WARN Skipped a message larger than 33554432 bytes (32 MiB) with its line end"),
        1u)
        << logs.Text();
  }
}

TEST(ServeTest, RequestsStillRunningAfterTheInputEndsAreCancelledAfterALimit) {
  LogCapture logs;
  harness h;
  Gate never;
  h.SignedIn = true;
  h.Backend.ClearReply("tools/call");
  h.Backend.SetTools({heldTool("slow", never)});
  h.DrainLimit = 300ms;
  h.Start();
  h.Send(request(1, "tools/call", {{"name", "slow"}}).dump());
  h.Send(request(2, "tools/list").dump());
  ASSERT_TRUE(h.Backend.WaitForRequests(2, 5s));
  h.In.Close();
  ASSERT_TRUE(h.Finish().has_value());
  std::map<int, json> answers;
  for (const auto& l : h.Out.All()) {
    json m = json::parse(l);
    answers[m["id"].get<int>()] = m;
  }
  EXPECT_EQ(answers[1]["result"]["content"][0]["text"], "VEXA error: Request cancelled.");
  EXPECT_EQ(answers[2]["result"]["tools"][0]["name"], "list_projects") << "what finished in time is answered";
  EXPECT_EQ(
      logs.Count("WARN 1 request(s) still unanswered well after the input ended; cancelling them"),
      1u)
      << logs.Text();
  never.Open();
}

TEST(ServeTest, WriteFailuresAreLoggedPerMessageAndReadingGoesOn) {
  LogCapture logs;
  harness h;
  h.Out.FailWrites(Error::New("write: broken pipe"));
  h.Start();
  for (int i = 0; i < 3; ++i) h.Send(request(i, "ping").dump());
  h.Send("not json");
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  EXPECT_EQ(logs.Count("ERROR Could not write to stdout: write: broken pipe"), 4u) << logs.Text();
  EXPECT_EQ(logs.Count("Client closed the connection"), 1u);
}

TEST(ServeTest, FlushesEveryMessageInOneWriteAndPassesLargeOnesThrough) {
  harness h;
  h.SignedIn = true;
  const std::string big(100'000, 'b');
  h.Backend.SetReply("tools/call", Reply::Result(R"({"text":")" + big + "\"}"));
  h.Start();
  h.Send(request(1, "ping").dump());
  ASSERT_TRUE(h.Out.Next(5s));
  EXPECT_EQ(h.Out.WriteCalls(), 1u) << "a small message leaves in one write, at once";
  h.Send(request(2, "tools/call", {{"name", "x"}}).dump());
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  ASSERT_EQ(h.Out.All().size(), 2u);
  EXPECT_EQ(h.Out.All()[1], R"({"jsonrpc":"2.0","id":2,"result":{"text":")" + big + "\"}}");
}

// What later revisions added to tools and their results (title, annotations,
// icons, outputSchema, structuredContent, resource links, audio, _meta) is the
// backend's to send: every revision relays it exactly as written.
TEST(ServeTest, LaterRevisionsFieldsPassThroughUntouched) {
  const std::string list =
      R"({"tools":[{"name":"list_projects","title":"List projects","description":"d",)"
      R"("inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
      R"("additionalProperties":false},"outputSchema":{"type":"object","properties":{"projects":{"type":"array"}}},)"
      R"("annotations":{"readOnlyHint":true,"openWorldHint":false},"icons":[{"src":"https://x/i.png","sizes":["48x48"]}],)"
      R"("execution":{"taskSupport":"optional"},"_meta":{"io.vexa/rank":1}}],"nextCursor":"c2","_meta":{"k":"v"}})";
  const std::string call =
      R"({"content":[{"type":"text","text":"{\"projects\":[]}"},{"type":"resource_link","uri":"vexa://p/1","name":"p1"},)"
      R"({"type":"audio","data":"AAAA","mimeType":"audio/wav","annotations":{"audience":["user"]}}],)"
      R"("structuredContent":{"projects":[]},"isError":false,"_meta":{"io.vexa/trace":"t"}})";
  for (const char* revision : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    SCOPED_TRACE(revision);
    harness h;
    h.SignedIn = true;
    h.Backend.SetReply("tools/list", Reply::Result(list));
    h.Backend.SetReply("tools/call", Reply::Result(call));
    h.Start();
    h.Send(request(0, "initialize", {{"protocolVersion", revision}}).dump());
    h.ResponseTo(0);
    h.Send(request(1, "tools/list").dump());
    h.Send(request(2, "tools/call",
                   {{"name", "list_projects"},
                    {"arguments", json::object()},
                    {"_meta", {{"progressToken", 7}}}})
               .dump());
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    const auto lines = h.Out.All();
    ASSERT_EQ(lines.size(), 3u);
    std::set<std::string> got(lines.begin() + 1, lines.end());
    EXPECT_EQ(got, (std::set<std::string>{R"({"jsonrpc":"2.0","id":1,"result":)" + list + "}",
                                          R"({"jsonrpc":"2.0","id":2,"result":)" + call + "}"}));
  }
}


// ---- Start-up ----

TEST(StartupTest, StartsSignedOutWithTheSignedOutInstructions) {
  LogCapture logs;
  harness h;
  h.Start(/*startup=*/true);
  h.Send(request(1, "initialize").dump());
  json r = h.ResponseTo(1);
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  EXPECT_EQ(r["result"]["instructions"], signedOutInstructions(Error(auth::ErrNotAuthenticated)));
  EXPECT_EQ(
      logs.Count(
          "WARN Starting signed out: Not authenticated with VEXA. Run `vexa-mcp login`, or set "
          "VEXA_API_KEY."),
      1u)
      << logs.Text();
  EXPECT_EQ(logs.Count("INFO vexa-mcp v0.1.0 ready on stdio (signed out)\n"), 1u);
  EXPECT_EQ(h.PlaybookLoads, 0);
}

TEST(StartupTest, ServesUnconfirmedWithoutInstructionsWhenTheBackendFails) {
  LogCapture logs;
  harness h;
  h.SignedIn = true;
  h.Playbook = "never loaded";
  h.Backend.SetReply("initialize",
                     Reply::Error(jsonrpc::kServerError, "Cannot reach VEXA backend at http://127.0.0.1:9/mcp: refused."));
  h.Start(true);
  h.Send(request(1, "initialize").dump());
  json r = h.ResponseTo(1);
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  EXPECT_FALSE(r["result"].contains("instructions"));
  EXPECT_EQ(h.PlaybookLoads, 0);
  EXPECT_EQ(
      logs.Count(
          "WARN Backend not reachable at startup: Cannot reach VEXA backend at "
          "http://127.0.0.1:9/mcp: "
          "refused. Serving anyway; the next tool call will retry and report the real reason."),
      1u)
      << logs.Text();
  EXPECT_EQ(logs.Count("INFO vexa-mcp v0.1.0 ready on stdio (backend unconfirmed)"), 1u);
}

TEST(StartupTest, ConnectedServerTakesThePlaybookAndChecksTheProtocol) {
  struct Case {
    std::string name;
    std::string init_result;
    std::string protocol_log;  // empty: nothing about the protocol
  };
  const std::vector<Case> cases = {
      {"same protocol", R"({"protocolVersion":"2024-11-05","serverInfo":{}})", ""},
      {"other protocol", R"({"protocolVersion":"2025-03-26"})",
       "WARN Backend reports MCP protocol 2025-03-26, we negotiate 2024-11-05. Proceeding; report this if tools "
       "behave oddly."},
      {"no protocol", R"({"serverInfo":{}})", "DEBUG Backend did not report a protocol version"},
      {"no result", "", "DEBUG Backend did not report a protocol version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    harness h;
    h.SignedIn = true;
    h.Playbook = "Use <tools> & be kind.";
    h.Backend.SetReply("initialize", c.init_result.empty() ? Reply::Body(R"({"jsonrpc":"2.0","id":1})")
                                                           : Reply::Result(c.init_result));
    auto before = Context::Clock::now();
    h.Start(true);
    h.Send(request(1, "initialize").dump());
    json r = h.ResponseTo(1);
    ASSERT_TRUE(h.CloseAndFinish().has_value());
    EXPECT_EQ(r["result"]["instructions"], "Use <tools> & be kind.");
    EXPECT_NE(h.Out.All()[0].find("Use \\u003ctools\\u003e \\u0026 be kind."), std::string::npos);
    // The playbook has what is left of the 10-second start-up deadline.
    ASSERT_TRUE(h.PlaybookDeadline.has_value());
    EXPECT_GE(*h.PlaybookDeadline, before + 10s);
    EXPECT_LE(*h.PlaybookDeadline, Context::Clock::now() + 10s);
    EXPECT_EQ(logs.Count("INFO Connected to VEXA backend at " + h.Cfg.APIURL +
                         " (API key vx_t…9f3a (VEXA_API_KEY))"),
              1u)
        << logs.Text();
    EXPECT_EQ(logs.Count("INFO vexa-mcp v0.1.0 ready on stdio\n"), 1u);
    EXPECT_EQ(logs.Count("protocol"), c.protocol_log.empty() ? 0u : 1u) << logs.Text();
    if (!c.protocol_log.empty()) {
      EXPECT_EQ(logs.Count(c.protocol_log), 1u);
    }
  }
}

TEST(StartupTest, InstructionsStaySignedOutAfterSignIn) {
  LogCapture logs;
  harness h;
  h.Start(true);
  ASSERT_TRUE(logs.WaitFor("ready on stdio (signed out)"));
  h.SignedIn = true;
  h.Send(request(1, "tools/list").dump());
  h.ResponseTo(1);
  h.Send(request(2, "initialize").dump());
  json r = h.ResponseTo(2);
  ASSERT_TRUE(h.CloseAndFinish().has_value());
  EXPECT_EQ(r["result"]["instructions"], signedOutInstructions(Error(auth::ErrNotAuthenticated)));
}

}  // namespace
}  // namespace vexa::mcp::server
