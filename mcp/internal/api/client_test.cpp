#include "mcp/internal/api/client.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shared/log/log.h"
#include "testing/fake_backend.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"

namespace vexa::mcp::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::Reply;
using json = nlohmann::json;

class staticProvider : public auth::Provider {
 public:
  explicit staticProvider(auth::HeaderMap headers) : headers_(std::move(headers)) {}
  std::string Describe() override { return "test provider"; }
  Result<auth::HeaderMap> Headers() override { return headers_; }
  std::string Method() override { return "api_key"; }

 private:
  auth::HeaderMap headers_;
};

inline constexpr Sentinel errProviderBroken{"provider broken"};

class failingProvider : public auth::Provider {
 public:
  std::string Describe() override { return "failing provider"; }
  Result<auth::HeaderMap> Headers() override { return Fail(Wrapf(Error(errProviderBroken), "renewal failed")); }
  std::string Method() override { return "oauth"; }
};

class APIClient : public ::testing::Test {
 protected:
  APIClient() {
    cfg_.Mode = "production";
    cfg_.APIURL = fake_.URL();
    cfg_.AppURL = fake_.URL();
  }

  std::shared_ptr<Client> NewClient(auth::HeaderMap headers = {{"x-api-key", FakeBackend::kTestAPIKey}}) {
    return New(cfg_, std::make_shared<staticProvider>(std::move(headers)));
  }

  static const ErrorInfo& Info(const Error& err) {
    static const ErrorInfo kNone{};
    const auto* info = err.As<ErrorInfo>();
    EXPECT_NE(info, nullptr) << "no ErrorInfo in: " << err.Message();
    return info != nullptr ? *info : kNone;
  }

  FakeBackend fake_;
  config::Config cfg_;
};

TEST_F(APIClient, IdsStartAtOnePerClientAndNeverRepeat) {
  auto client = NewClient();
  ASSERT_TRUE(client->Initialize(Context::Background()));
  // A failed call uses up its id too.
  fake_.PushReply(Reply::Status(500, "down"));
  ASSERT_FALSE(client->RPC(Context::Background(), "tools/list", std::nullopt));

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(
          client->RPC(Context::Background(), "tools/call", Client::CallToolParams("echo", "")));
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::int64_t> ids;
  for (const auto& r : fake_.RequestsTo("/mcp")) ids.push_back(r.JSON()["id"].get<std::int64_t>());
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), (std::set<std::int64_t>{1, 2, 3, 4, 5, 6}));

  // A second client counts from 1 again.
  ASSERT_TRUE(NewClient()->RPC(Context::Background(), "tools/list", std::nullopt));
  EXPECT_EQ(fake_.RequestsTo("/mcp").back().JSON()["id"], 1);
}

TEST_F(APIClient, SendsContractHeadersAndParams) {
  // The provider's headers come last and replace a default of the same name.
  auto client = NewClient({{"x-api-key", FakeBackend::kTestAPIKey}, {"Accept", "application/json; q=1"}});
  auto tagged = log::WithTag(Context::Background(), "0a1b2c3d");
  ASSERT_TRUE(client->Initialize(tagged));
  ASSERT_TRUE(client->RPC(Context::Background(), "tools/list", std::nullopt));
  ASSERT_TRUE(client->RPC(Context::Background(), "tools/call", Client::CallToolParams("echo", "")));
  ASSERT_TRUE(client->RPC(Context::Background(), "tools/call",
                          Client::CallToolParams("echo", R"({"text": "wide shot"})")));

  auto reqs = fake_.RequestsTo("/mcp");
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.Body);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Headers.count("accept"), 1u);
    EXPECT_EQ(r.Header("accept"), "application/json; q=1");
    EXPECT_EQ(r.Header("user-agent"), "vexa-mcp/0.1.0");
    EXPECT_EQ(r.Header("x-api-key"), FakeBackend::kTestAPIKey);
    EXPECT_EQ(r.JSON()["jsonrpc"], "2.0");
  }
  EXPECT_EQ(reqs[0].Header("x-request-id"), "0a1b2c3d");
  EXPECT_FALSE(reqs[1].HasHeader("x-request-id"));

  EXPECT_EQ(reqs[0].JSON()["method"], "initialize");
  EXPECT_EQ(reqs[0].JSON()["params"], json::parse(R"({"protocolVersion":"2024-11-05","capabilities":{},
                                                  "clientInfo":{"name":"vexa-mcp","version":"0.1.0"}})"));
  EXPECT_FALSE(reqs[1].JSON().contains("params"));
  EXPECT_EQ(reqs[2].JSON()["params"], json::parse(R"({"name":"echo","arguments":{}})"));
  EXPECT_EQ(reqs[3].JSON()["params"], json::parse(R"({"name":"echo","arguments":{"text":"wide shot"}})"));
}

TEST_F(APIClient, ResultPassesThroughByteForByte) {
  const std::string raw = "{ \"content\" : [ {\"type\":\"text\", \"text\":\"caf\\u00e9 \\ud83c\\udfac \xC3\xA9\"} ],\n"
                          "  \"n\": 1.50, \"big\": 12345678901234567890123 }";
  fake_.SetReply("tools/call", Reply::Result(raw));
  auto got =
      NewClient()->RPC(Context::Background(), "tools/call", Client::CallToolParams("echo", ""));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, raw);

  // Members around the result, duplicates and nesting do not disturb where it is found.
  fake_.SetReply("tools/call",
                 Reply::Body(R"({"result":1,"jsonrpc":"2.0","x":{"result":[2]},"id":7,"result" : {"k":["a\"]",{}]}})"));
  got = NewClient()->RPC(Context::Background(), "tools/call", Client::CallToolParams("echo", ""));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"k":["a\"]",{}]})");
}

TEST_F(APIClient, FindsTheResultAfterLongStringsWithEscapedQuotesAnywhere) {
  // Long strings are skipped a word at a time; an escaped quote or backslash at
  // any offset must not end the string early.
  auto client = NewClient();
  for (size_t offset = 0; offset < 40; ++offset) {
    const std::string text = std::string(offset, 'a') + "\\\"\\\\\\\"" + std::string(39 - offset, 'b');
    const std::string body = R"({"jsonrpc":"2.0","note":")" + text + R"(","id":1,"result":{"t":")" + text + "\"}}";
    fake_.PushReply(Reply::Body(body));
    auto got = client->RPC(Context::Background(), "tools/call", Client::CallToolParams("echo", ""));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, R"({"t":")" + text + "\"}") << "offset " << offset;
  }
}

TEST_F(APIClient, HttpStatusesMapToMessages) {
  struct Case {
    int status;
    std::string want;
  };
  const std::string creds = "VEXA rejected the credentials (401/403). Run `vexa-mcp login` again.";
  auto http = [](int s) {
    return "VEXA backend returned HTTP " + std::to_string(s) +
           ". This is a problem on our side — please try again, and contact support with the time if it keeps "
           "happening.";
  };
  auto client = NewClient();
  for (const Case& c : {Case{401, creds}, Case{403, creds}, Case{402, http(402)}, Case{404, http(404)},
                        Case{500, http(500)}, Case{302, http(302)}}) {
    SCOPED_TRACE(c.status);
    const std::string body = "status body " + std::to_string(c.status);
    fake_.PushReply(Reply::Status(c.status, body));
    auto got = client->RPC(Context::Background(), "tools/list", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(Info(got.error()).Message, c.want);
    EXPECT_EQ(Info(got.error()).Status, c.status);
    EXPECT_EQ(Info(got.error()).Detail, body);
  }
  // Real rejection by the backend, not only a scripted one.
  auto stranger = NewClient({{"x-api-key", "not-a-key"}});
  auto got = stranger->Initialize(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), creds);
}

TEST_F(APIClient, JsonRpcErrorsMapToMessages) {
  struct Case {
    int code;
    std::optional<std::string> data;
    std::string want_message;
    std::string want_detail;
  };
  const Case cases[] = {
      {-32601, R"({"tool":"x"})", "That action isn't available in VEXA yet.", R"(backend says {"tool":"x"})"},
      {-32601, std::nullopt, "That action isn't available in VEXA yet.", "backend says "},
      {-32000, R"("quota")", "backend says", R"("quota")"},
      {-32602, std::nullopt, "VEXA tool error (-32602): backend says", ""},
      {7, "[1, 2]", "VEXA tool error (7): backend says", "[1, 2]"},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake_.PushReply(Reply::Error(c.code, "backend says", c.data));
    auto got = client->RPC(Context::Background(), "tools/call", Client::CallToolParams("echo", ""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want_message);
    EXPECT_EQ(Info(got.error()).Status, 0);
    EXPECT_EQ(Info(got.error()).Detail, c.want_detail);
  }
  // An error without a message still names its code.
  const std::pair<std::string, std::string> silent[] = {{R"({"code":-32000,"message":""})", "-32000"},
                                                        {R"({"code":-32000,"message":null})", "-32000"},
                                                        {R"({"code":12,"message":"  "})", "12"},
                                                        {R"({"code":-32000})", "-32000"}};
  for (const auto& [error, code] : silent) {
    SCOPED_TRACE(error);
    fake_.PushReply(Reply::Body(R"({"jsonrpc":"2.0","id":1,"error":)" + error + "}"));
    auto got = client->RPC(Context::Background(), "tools/call", Client::CallToolParams("echo", ""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "VEXA backend returned error " + code +
                                         " without a message. Please try again, and contact support with the time "
                                         "if it keeps happening.");
  }
}

TEST_F(APIClient, UnreadableRepliesKeepTheStatus) {
  const std::string want =
      "VEXA backend returned a response we could not read. Please try again, and contact support with the time if "
      "it keeps happening.";
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","id":"1","result":{}})",
      "",
      "<html>gateway</html>",
      R"({"jsonrpc":"2.0","id":1,"result":{})",
      R"([{"jsonrpc":"2.0","id":1,"result":{}}])",
      R"({"jsonrpc":"2.0","id":1.5,"result":{}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"result":{}} trailing)",
      // A result that is not an object is of no use to the client.
      R"({"jsonrpc":"2.0","id":1,"result":5})",
      R"({"jsonrpc":"2.0","id":1,"result":"text"})",
      R"({"jsonrpc":"2.0","id":1,"result":[1,2]})",
      R"({"jsonrpc":"2.0","id":1,"result":null})",
      R"({"jsonrpc":"2.0","id":1,"result":true})",
  };
  auto client = NewClient();
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto reply = Reply::Body(body);
    reply.HTTPStatus = 201;
    fake_.PushReply(reply);
    auto got = client->RPC(Context::Background(), "tools/list", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), want);
    EXPECT_EQ(Info(got.error()).Status, 201);
    EXPECT_EQ(Info(got.error()).Detail, body);
    EXPECT_NE(got.error().Cause(), nullptr);
  }
}

TEST_F(APIClient, ReplyWithoutResultOrError) {
  auto client = NewClient();
  fake_.PushReply(Reply::Body(R"({"jsonrpc":"2.0","id":1})"));
  auto raw = client->RPC(Context::Background(), "tools/list", std::nullopt);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(*raw, "");

  fake_.PushReply(Reply::Body(R"({"jsonrpc":"2.0","id":2})"));
  auto tools = client->ListTools(Context::Background());
  ASSERT_FALSE(tools);
  EXPECT_TRUE(tools.error().Message().starts_with("Could not parse the tool list from VEXA: ")) << tools.error().Message();

  fake_.PushReply(Reply::Result(R"({"tools":{"not":"a list"}})"));
  tools = client->ListTools(Context::Background());
  ASSERT_FALSE(tools);
  EXPECT_TRUE(tools.error().Message().starts_with("Could not parse the tool list from VEXA: "));
  EXPECT_EQ(Info(tools.error()).Detail, R"({"tools":{"not":"a list"}})");

  fake_.SetTools({{"list_projects", "Lists projects.", R"({"type":"object"})", nullptr},
                  {"add_shot", "Adds a shot.", R"({"type": "object", "required": ["scene_id"]})", nullptr}});
  tools = client->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->Tools.size(), 2u);
  EXPECT_EQ(tools->Tools[1],
            R"({"description":"Adds a shot.","name":"add_shot","inputSchema":{"type": "object", "required": ["scene_id"]}})");
}

TEST_F(APIClient, CancellationBeforeTheReplySaysRequestCancelled) {
  fake_.SetReply("tools/call", Reply::Delay(10s));
  auto client = NewClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    fake_.WaitForRequests(1, 5s);  // the request is at the backend, its reply held back
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = client->RPC(ctx, "tools/call", Client::CallToolParams("echo", ""));
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(got.error().Message(), "Request cancelled.");
  EXPECT_TRUE(got.error().Is(ErrCanceled));
  EXPECT_EQ(Info(got.error()).Status, 0);
  EXPECT_FALSE(Info(got.error()).Detail.empty());
  EXPECT_EQ(fake_.RequestsTo("/mcp").size(), 1u);
}

TEST_F(APIClient, RefusedConnectionNamesTheEndpoint) {
  fake_.Stop();
  auto got = NewClient()->Initialize(Context::Background());
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message();
  const std::string prefix = "Cannot reach VEXA backend at " + fake_.URL() + "/mcp: ";
  EXPECT_TRUE(msg.starts_with(prefix)) << msg;
  EXPECT_TRUE(msg.ends_with(". Check VEXA_API_URL and your network.")) << msg;
  EXPECT_GT(msg.size(), prefix.size() + std::string_view(". Check VEXA_API_URL and your network.").size());
  EXPECT_NE(got.error().Cause(), nullptr);
  EXPECT_FALSE(got.error().Is(ErrCanceled));
}

TEST_F(APIClient, NothingIsSentWhenTheRequestCannotBeMade) {
  // The provider's own error comes back exactly as it was.
  auto broken = New(cfg_, std::make_shared<failingProvider>());
  auto got = broken->Initialize(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(errProviderBroken));
  EXPECT_EQ(got.error().Message(), "renewal failed");
  EXPECT_EQ(got.error().As<ErrorInfo>(), nullptr);

  // A header that could smuggle another header line.
  auto injecting = NewClient({{"x-api-key", std::string(FakeBackend::kTestAPIKey) + "\r\nx-admin: 1"}});
  got = injecting->Initialize(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("Could not build request: ")) << got.error().Message();
  EXPECT_EQ(got.error().Message().find(FakeBackend::kTestAPIKey), std::string::npos) << "secret in the message";

  // Arguments that are not JSON.
  got = NewClient()->RPC(Context::Background(), "tools/call",
                         Client::CallToolParams("echo", "{not json"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("Could not encode request: ")) << got.error().Message();

  EXPECT_TRUE(fake_.RequestsTo("/mcp").empty());
}

TEST_F(APIClient, LongDetailIsShortenedInTheLogOnly) {
  const std::string body = std::string(4999, 'd') + "Z";
  fake_.PushReply(Reply::Status(500, body));
  std::vector<std::string> lines;
  Result<std::string> got;
  {
    testing::LogCapture logs("debug");
    got = NewClient()->RPC(log::WithTag(Context::Background(), "feedbeef"), "tools/list",
                           std::nullopt);
    lines = logs.Lines();
  }

  ASSERT_FALSE(got);
  EXPECT_EQ(Info(got.error()).Detail, body);
  std::string detail_line;
  for (const auto& l : lines) {
    if (l.find("backend detail") != std::string::npos) detail_line = l;
  }
  EXPECT_NE(detail_line.find("DEBUG [feedbeef] backend detail (status 500): " + std::string(2000, 'd') + "…\n"),
            std::string::npos)
      << detail_line.substr(0, 200);
  EXPECT_EQ(detail_line.find(std::string(2001, 'd')), std::string::npos);
  EXPECT_EQ(detail_line.find("dZ"), std::string::npos);
}

TEST_F(APIClient, RepliesOverThirtyTwoMebibytesAreRefused) {
  auto client = NewClient();
  const std::string text(33u << 20, 'x');
  fake_.PushReply(Reply::Result(R"({"content":[{"type":"text","text":")" + text + R"("}]})"));
  auto got = client->RPC(Context::Background(), "tools/call", Client::CallToolParams("echo", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "VEXA backend sent a reply larger than 33554432 bytes (32 MiB), more than vexa-mcp accepts. Please try "
            "again, and contact support with the time if it keeps happening.");
  auto next = client->RPC(Context::Background(), "tools/list", std::nullopt);
  EXPECT_TRUE(next.has_value()) << "the next call works";
}

// A backend that reads a call and closes its connection without a reply,
// once: the blocking calls send what only reads once more and answer it; a
// tool call goes out once and says it may or may not have run.
TEST(ApiClientLostConnection, OnlyWhatReadsIsSentAgain) {
  std::mutex mu;
  std::map<std::string, int> seen;
  std::string drop;
  testing::RawHTTPServer peer([&](testing::RawConnection& conn, const testing::RawRequest& req) {
    const json rpc = json::parse(req.Body, nullptr, false);
    const std::string method = rpc.is_object() ? rpc.value("method", "") : "";
    {
      std::lock_guard lock(mu);
      ++seen[method];
      if (method == drop) {
        drop.clear();
        return conn.Close();
      }
    }
    const json result =
        method == "tools/list" ? json{{"tools", json::array()}} : json{{"content", json::array()}};
    const std::string body = json{{"jsonrpc", "2.0"}, {"id", rpc["id"]}, {"result", result}}.dump();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  config::Config cfg;
  cfg.Mode = "production";
  cfg.APIURL = peer.URL();
  cfg.AppURL = peer.URL();
  auto client = New(cfg, std::make_shared<staticProvider>(auth::HeaderMap{{"x-api-key", "k"}}));
  for (const std::string method : {"initialize", "tools/list", "tools/call"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(client->RPC(Context::Background(), "tools/call",
                            Client::CallToolParams("warm", "")));  // a kept connection
    {
      std::lock_guard lock(mu);
      drop = method;
      seen[method] = 0;
    }
    Result<std::string> got =
        method == "initialize" ? client->Initialize(Context::Background())
        : method == "tools/list"
            ? client->RPC(Context::Background(), "tools/list", std::nullopt)
            : client->RPC(Context::Background(), "tools/call", Client::CallToolParams("write", ""));
    std::lock_guard lock(mu);
    if (method == "tools/call") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(http::ErrConnectionLost)) << got.error().Message();
      EXPECT_NE(got.error().Message().find("may or may not have run"), std::string::npos)
          << got.error().Message();
      EXPECT_EQ(seen[method], 1);
    } else {
      EXPECT_TRUE(got) << got.error().Message();
      EXPECT_EQ(seen[method], 2);
    }
  }
}

}  // namespace
}  // namespace vexa::mcp::api
