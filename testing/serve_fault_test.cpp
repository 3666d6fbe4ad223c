// The built `vexa-mcp serve` against a broken backend: every fault gets one
// answer with the right message in bounded time, and the next call works.
// Faults a real HTTP server produces come from the fake backend; the rest
// (bytes that are not HTTP, a body cut short or reset, slow or stalled
// headers, a reply ended by closing) from a raw socket peer.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "testing/cli_runner.h"
#include "testing/fake_backend.h"
#include "testing/mcp_session.h"
#include "testing/raw_http.h"

namespace vexa::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kUnreadable =
    "VEXA backend returned a response we could not read. Please try again, and contact support "
    "with the time if "
    "it keeps happening.";
const std::string kRejected =
    "VEXA rejected the credentials (401/403). Run `vexa-mcp login` again.";
std::string serverSide(int status) {
  return "VEXA backend returned HTTP " + std::to_string(status) +
         ". This is a problem on our side \u2014 please try again, and contact support with the "
         "time if it keeps "
         "happening.";
}

// How the expected answer text is compared.
enum class match { kExact, kPrefix, kContains };

bool matches(const std::string& text, match how, const std::string& want) {
  switch (how) {
    case match::kExact:
      return text == want;
    case match::kPrefix:
      return text.starts_with(want);
    case match::kContains:
      return text.find(want) != std::string::npos;
  }
  return false;
}

// A raw peer that answers as the backend would, except for one armed
// tools/call, which the armed fault answers instead.
class scriptedPeer {
 public:
  using Fault = std::function<void(RawConnection&, const RawRequest&)>;

  void Arm(Fault fault) {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
  }
  // Waits (at most `limit`) until an armed fault has started answering.
  bool WaitFired(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return firedCv_.wait_for(lock, limit, [&] { return fired_; });
  }
  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }

  // The usual reply to a JSON-RPC request, as one Content-Length response.
  static std::string Usual(const RawRequest& req, std::string_view version = "HTTP/1.1") {
    const json rpc = json::parse(req.Body, nullptr, false);
    if (req.Path != "/mcp" || !rpc.is_object() || !rpc.contains("id")) {
      return std::string(version) + " 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    const std::string method = rpc.value("method", "");
    json result = {{"content", {{{"type", "text"}, {"text", "ok"}}}}};
    if (method == "initialize") {
      result = {{"protocolVersion", "2024-11-05"}, {"capabilities", {{"tools", json::object()}}}};
    } else if (method == "tools/list") {
      result = {{"tools", json::array()}};
    }
    const std::string body = json{{"jsonrpc", "2.0"}, {"id", rpc["id"]}, {"result", result}}.dump();
    return std::string(version) + " 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  void handle(RawConnection& conn, const RawRequest& req) {
    Fault fault;
    if (req.Body.find("\"tools/call\"") != std::string::npos) {
      std::lock_guard lock(mu_);
      fault = std::exchange(fault_, nullptr);
      fired_ = fired_ || fault != nullptr;
    }
    firedCv_.notify_all();
    if (fault) return fault(conn, req);
    conn.Send(Usual(req));
  }

  std::mutex mu_;
  std::condition_variable firedCv_;
  Fault fault_;
  bool fired_ = false;
  RawHTTPServer server_{[this](RawConnection& conn, const RawRequest& req) { handle(conn, req); }};
};

using Fault = scriptedPeer::Fault;

class ServeFaultTest : public ::testing::Test {
 protected:
  ServeFaultTest() { backend_.SetTools({{"x", "Does x.", R"({"type":"object"})", nullptr}}); }

  void TearDown() override {
    if (!session_) return;
    session_->CloseInput();
    EXPECT_EQ(session_->Finish(30s), 0);
    // Every line on stdout is one message, and every call got exactly one answer.
    for (const auto& line : session_->StdoutLines()) {
      std::string why;
      EXPECT_TRUE(IsCompactJSONMessage(line, &why)) << why << ": " << line.substr(0, 300);
    }
    auto answers = session_->AnswerCounts();
    for (int id = 1; id <= lastID_; ++id) EXPECT_EQ(answers[id], 1) << "answers to call " << id;
  }

  // Starts `vexa-mcp serve` signed in with the test key against `url`.
  void Start(const std::string& url) {
    runner_.SetEnv("VEXA_API_URL", url);
    runner_.SetEnv("VEXA_API_KEY", FakeBackend::kTestAPIKey);
    runner_.SetEnv("VEXA_LOG_LEVEL", "debug");
    session_ = std::make_unique<MCPSession>(runner_.Start({"serve"}));
    ASSERT_TRUE(session_->WaitStderr("ready on stdio", 30s)) << session_->Stderr();
  }

  // Sends a tools/call for `tool` and returns its answer, waiting at most `limit`.
  std::optional<json> Call(const std::string& tool = "x", std::chrono::milliseconds limit = 30s) {
    const int id = ++lastID_;
    return session_->Call(id, "tools/call", {{"name", tool}, {"arguments", json::object()}}, limit);
  }

  // The text of a tools/call answer that reports a failure, or a note saying why it is not one.
  static std::string ErrorText(const std::optional<json>& answer) {
    if (!answer) return "(no answer)";
    const json& result = (*answer)["result"];
    if (!result.is_object() || result.value("isError", false) != true)
      return "(not an error result) " + answer->dump();
    return result["content"][0]["text"].get<std::string>();
  }

  // Checks that a call answers with success and `want_text`.
  void ExpectNextCallWorks(const std::string& want_text) {
    auto answer = Call();
    ASSERT_TRUE(answer) << "no answer to the call after the fault";
    const json& result = (*answer)["result"];
    ASSERT_TRUE(result.is_object()) << answer->dump();
    EXPECT_FALSE(result.contains("isError")) << answer->dump();
    EXPECT_EQ(result["content"][0]["text"], want_text) << answer->dump();
  }

  struct Case {
    std::string Name;
    Reply Answer;
    match How;
    std::string Want;  // after "VEXA error: "
  };

  // Each case answers the next call to the fake backend; the call after it gets the usual reply.
  void RunBackendCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      backend_.SetReply("tools/call", c.Answer);
      const std::string text = ErrorText(Call());
      EXPECT_TRUE(matches(text, c.How, "VEXA error: " + c.Want)) << text.substr(0, 300);
      backend_.ClearReply("tools/call");
      ExpectNextCallWorks("x {}");
    }
  }

  static Reply HTML(int status, std::string page) {
    Reply r = Reply::Status(status, std::move(page));
    r.ContentType = "text/html; charset=utf-8";
    return r;
  }
  static Reply Redirect(int status, const std::string& to) {
    Reply r = Reply::Status(status);
    r.Headers = {{"Location", to}};
    return r;
  }

  FakeBackend backend_;
  scriptedPeer peer_;
  CLIRunner runner_;
  std::unique_ptr<MCPSession> session_;
  int lastID_ = 0;
};

TEST_F(ServeFaultTest, HtmlPagesRedirectsAndOddErrorObjects) {
  Start(backend_.URL());
  FakeBackend elsewhere;  // a redirect's target, which must never be asked
  const std::string page =
      "<!doctype html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad "
      "Gateway</h1></body></html>";
  RunBackendCases({
      {"HTML error page", HTML(502, page), match::kExact, serverSide(502)},
      {"HTML page with 200", HTML(200, page), match::kExact, kUnreadable},
      {"HTML sign-in page with 401", HTML(401, "<html><body>Sign in</body></html>"), match::kExact,
       kRejected},
      {"empty body with 200", Reply::Body(""), match::kExact, kUnreadable},
      {"redirect 302", Redirect(302, elsewhere.URL() + "/mcp"), match::kExact, serverSide(302)},
      {"redirect 307", Redirect(307, elsewhere.URL() + "/mcp"), match::kExact, serverSide(307)},
      {"redirect 308", Redirect(308, elsewhere.URL() + "/mcp"), match::kExact, serverSide(308)},
      {"error is a string", Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":"boom"})"),
       match::kExact, kUnreadable},
      {"error is an array", Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":[1]})"), match::kExact,
       kUnreadable},
      {"error code is text",
       Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})"), match::kExact,
       kUnreadable},
      {"error code is fractional",
       Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})"), match::kExact,
       kUnreadable},
      {"error message is a number",
       Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":5}})"),
       match::kExact, kUnreadable},
      {"error without a code",
       Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":{"message":"boom"}})"), match::kExact,
       "VEXA tool error (0): boom"},
      {"error with data", Reply::Error(-32602, "bad take", R"({"field":"take","why":[1,2]})"),
       match::kExact, "VEXA tool error (-32602): bad take"},
      {"error beside a result",
       Reply::Body(
           R"({"jsonrpc":"2.0","id":1,"result":{"content":[]},"error":{"code":-32000,"message":"gone"}})"),
       match::kExact, "gone"},
  });
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// ---- Faults only a raw socket produces ----

TEST_F(ServeFaultTest, TransportFaultsGetOneAnswerAndTheNextCallWorks) {
  Start(peer_.URL());
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n";
  const std::string partial = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"te)";
  struct Case {
    std::string name;
    Fault fault;
    std::optional<std::string>
        want_error;  // the answer's text, a prefix; nullopt for a successful call
  };
  const std::string unreachable =
      "VEXA error: Cannot reach VEXA backend at " + peer_.URL() + "/mcp: ";
  const std::string unread = "VEXA error: Could not read the VEXA response: ";
  const std::vector<Case> cases = {
      {"garbage instead of HTTP",
       [](RawConnection& conn, const RawRequest&) {
         static constexpr char kGarbage[] = "SSH-2.0-OpenSSH_9.2\r\n\x00\xff\xfe garbage\r\n\r\n";
         conn.Send(std::string_view(kGarbage, sizeof kGarbage - 1));
         conn.Close();
       },
       unreachable},
      {"truncated body",
       [&](RawConnection& conn, const RawRequest&) {
         conn.Send(head + partial);
         conn.Close();
       },
       unread},
      {"reset mid-body",
       [&](RawConnection& conn, const RawRequest&) {
         conn.Send(head + partial);
         std::this_thread::sleep_for(100ms);
         conn.Reset();
       },
       unread},
      {"slow headers",
       [](RawConnection& conn, const RawRequest& req) {
         const std::string reply = scriptedPeer::Usual(req);
         const size_t split = reply.find("\r\n\r\n") + 4;
         conn.SendSlowly(reply.substr(0, split), 4, 50ms);
         conn.Send(reply.substr(split));
       },
       std::nullopt},
      {"slow body",
       [](RawConnection& conn, const RawRequest& req) {
         const std::string reply = scriptedPeer::Usual(req);
         const size_t split = reply.find("\r\n\r\n") + 4;
         conn.Send(reply.substr(0, split));
         conn.SendSlowly(reply.substr(split), 3, 40ms);
       },
       std::nullopt},
      {"HTTP/1.0 reply ended by closing",
       [](RawConnection& conn, const RawRequest& req) {
         std::string reply = scriptedPeer::Usual(req, "HTTP/1.0");
         const size_t at = reply.find("Content-Length: ");
         reply.erase(at, reply.find("\r\n", at) + 2 - at);
         conn.Send(reply);
         conn.Close();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Arm(c.fault);
    auto answer = Call();
    ASSERT_TRUE(answer) << "no answer within the limit";
    if (c.want_error) {
      const std::string text = ErrorText(answer);
      EXPECT_TRUE(text.starts_with(*c.want_error)) << text;
    } else {
      EXPECT_FALSE((*answer)["result"].contains("isError")) << answer->dump();
      EXPECT_EQ((*answer)["result"]["content"][0]["text"], "ok") << answer->dump();
    }
    ExpectNextCallWorks("ok");
  }
}

TEST_F(ServeFaultTest, StalledHeadersEndWhenTheCallIsCancelled) {
  Start(peer_.URL());
  peer_.Arm([](RawConnection& conn, const RawRequest&) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n");
    conn.WaitForPeerClose(60s);  // the rest of the head never comes
  });
  const int id = ++lastID_;
  ASSERT_TRUE(session_->Send(
      json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "x"}}}})
          .dump()));
  ASSERT_TRUE(peer_.WaitFired(10s));
  std::this_thread::sleep_for(200ms);  // let the reply's first line arrive
  ASSERT_TRUE(session_->Send(json({{"jsonrpc", "2.0"},
                                   {"method", "notifications/cancelled"},
                                   {"params", {{"requestId", id}}}})
                                 .dump()));
  auto answer = session_->WaitResponse(id, 10s);
  ASSERT_TRUE(answer) << "the stalled call was not answered after its cancellation";
  EXPECT_EQ(ErrorText(answer), "VEXA error: Request cancelled.");
  ExpectNextCallWorks("ok");
}

// ---- Rules for replies: a size cap, results that are objects, error messages that say something
// ----
//
// These need the server and the API client to enforce three rules: a reply
// body is read up to 32 MiB and no further, a tools/call result that is not
// an object is an unreadable reply, and an error with an empty or null
// message is given a text that names its code.

class ServeReplyRulesTest : public ServeFaultTest {};

TEST_F(ServeReplyRulesTest, NonObjectResultsAreUnreadableReplies) {
  Start(backend_.URL());
  RunBackendCases({
      {"number", Reply::Result("5"), match::kExact, kUnreadable},
      {"string", Reply::Result(R"("text")"), match::kExact, kUnreadable},
      {"array", Reply::Result("[1,2]"), match::kExact, kUnreadable},
      {"null", Reply::Result("null"), match::kExact, kUnreadable},
      {"true", Reply::Result("true"), match::kExact, kUnreadable},
  });
}

TEST_F(ServeReplyRulesTest, EmptyErrorMessagesNameTheCode) {
  Start(backend_.URL());
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"null message",
       Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":null}})")},
      {"empty message", Reply::Error(-32602, "")},
      {"no message", Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602}})")},
      {"empty tool message", Reply::Error(-32000, "")},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    backend_.SetReply("tools/call", reply);
    const std::string text = ErrorText(Call());
    const std::string code = name == "empty tool message" ? "-32000" : "-32602";
    EXPECT_NE(text.find(code), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with(": ") || text.ends_with(":")) << text;
    backend_.ClearReply("tools/call");
    ExpectNextCallWorks("x {}");
  }
}

TEST_F(ServeReplyRulesTest, OversizeBodyIsRefusedAtTheLimit) {
  Start(backend_.URL());
  const std::string big = TextResult(std::string(40 << 20, 'a'));
  backend_.SetReply("tools/call", Reply::Result(big));
  const std::string text = ErrorText(Call("x", 60s));
  EXPECT_TRUE(text.starts_with("VEXA error: ")) << text.substr(0, 200);
  EXPECT_NE(text.find("32 MiB"), std::string::npos) << text.substr(0, 200);
  backend_.ClearReply("tools/call");
  ExpectNextCallWorks("x {}");
}

TEST_F(ServeReplyRulesTest, EndlessChunkedBodyIsCutAtTheLimit) {
  Start(peer_.URL());
  // Without a cap the client would read until its time limit; the peer gives
  // up after 64 MiB so that the test ends either way.
  peer_.Arm([](RawConnection& conn, const RawRequest&) {
    if (!conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n"))
      return;
    const std::string start =
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")";
    auto chunk = [](std::string_view data) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      return size + std::string(data) + "\r\n";
    };
    if (!conn.Send(chunk(start))) return;
    const std::string filler = chunk(std::string(64 * 1024, 'a'));
    for (int i = 0; i < 1024 && conn.Send(filler); ++i) {
    }
    conn.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string text = ErrorText(Call("x", 60s));
  EXPECT_NE(text.find("32 MiB"), std::string::npos) << text.substr(0, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ExpectNextCallWorks("ok");
}

}  // namespace
}  // namespace vexa::testing
