#include "shared/http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "shared/http/pool.h"
#include "testing/loopback_http.h"

namespace vexa::http {
namespace {

using namespace std::chrono_literals;

// The loopback server, keeping connections alive for many requests, with a
// count for handlers to keep.
struct testServer : vexa::testing::LoopbackHTTPServer {
  testServer()
      : LoopbackHTTPServer([](httplib::Server& server) {
          server.set_keep_alive_max_count(1000);
          server.set_tcp_nodelay(true);
        }) {}

  std::atomic<int> Requests{0};
};

std::string headerOf(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.Headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(HttpClient, SendsMethodBodyAndHeadersAndReadsTheReply) {
  testServer srv;
  srv.Server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Seen-Token", req.get_header_value("x-token"));
    res.set_header("X-Seen-Type", req.get_header_value("content-type"));
    res.set_header("X-Token-Count", std::to_string(req.get_header_value_count("x-token")));
    res.set_content("got:" + req.body, "text/plain");
  });
  Client client(5s);
  Request req;
  req.Method = "POST";
  req.URL = srv.URL("/echo");
  req.Headers = {{"X-Token", "first"}, {"content-type", "application/json"}, {"x-token", "second"}};
  req.Body = R"({"a":1})";
  auto res = client.Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Status, 201);
  EXPECT_EQ(res->Body, R"(got:{"a":1})");
  // A later header of the same name, in any case, replaces the earlier one.
  EXPECT_EQ(headerOf(*res, "x-seen-token"), "second");
  EXPECT_EQ(headerOf(*res, "x-token-count"), "1");
  EXPECT_EQ(headerOf(*res, "x-seen-type"), "application/json");
}

// Pooled handles keep their settings between calls; each call must still go out as its own.
TEST(HttpClient, EachCallOnAReusedHandleSendsItsOwnMethodAndBody) {
  testServer srv;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_content(req.method + ":" + req.body, "text/plain");
  };
  srv.Server().Get("/m", echo);
  srv.Server().Post("/m", echo);
  srv.Server().Put("/m", echo);
  srv.Server().Delete("/m", echo);
  Client client(5s);
  struct Case {
    const char* method;
    const char* body;
    const char* want_body;
  };
  for (const Case& c : {Case{"POST", "one", "POST:one"}, Case{"GET", "", "GET:"}, Case{"HEAD", "", ""},
                        Case{"PUT", "two", "PUT:two"}, Case{"GET", "", "GET:"}, Case{"POST", "", "POST:"},
                        Case{"DELETE", "", "DELETE:"}, Case{"POST", "three", "POST:three"}}) {
    SCOPED_TRACE(c.method);
    Request req;
    req.Method = c.method;
    req.URL = srv.URL("/m");
    req.Body = c.body;
    auto res = client.Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(headerOf(*res, "x-method"), c.method);
    EXPECT_EQ(res->Body, c.want_body);
  }
}

TEST(HttpClient, ReusesOneConnectionForSequentialCallsFromAnyThread) {
  testServer srv;
  srv.Server().Get("/who", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  Client client(5s);
  Request req;
  req.URL = srv.URL("/who");
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    ports.push_back(res->Body);
  }
  std::thread([&] {
    auto res = client.Do(Context::Background(), req);
    ports.push_back(res ? res->Body : "failed");
  }).join();
  for (const auto& p : ports) EXPECT_EQ(p, ports.front());
}

TEST(HttpClient, CancellationAndDeadlineEndAWaitForHeaders) {
  testServer srv;
  CancelFunc cancel_in_handler;
  srv.Server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++srv.Requests;
    cancel_in_handler();  // the client is now waiting for the status line
    srv.Hold(10s);
    res.set_content("late", "text/plain");
  });
  Client client(60s);
  Request req;
  req.URL = srv.URL("/slow");

  struct Case {
    const char* name;
    bool use_deadline;
    const Sentinel* want;
  };
  for (const Case& c : {Case{"cancel", false, &ErrCanceled}, Case{"deadline", true, &ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.use_deadline ? WithTimeout(Context::Background(), 200ms) : WithCancel(Context::Background());
    cancel_in_handler = c.use_deadline ? CancelFunc() : cancel;
    auto start = std::chrono::steady_clock::now();
    auto res = client.Do(ctx, req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_LT(took, 2s);  // the server would have held it for 10 s
    EXPECT_TRUE(res.error().Is(*c.want)) << res.error().Message();
    EXPECT_FALSE(res.error().Is(ErrReadBody));
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_TRUE(ctx.Err()->Is(*c.want));
  }

  // An already-cancelled context sends nothing.
  int before = srv.Requests.load();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto res = client.Do(ctx, req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrCanceled));
  EXPECT_EQ(srv.Requests.load(), before);
}

TEST(HttpClient, ClientTimeoutCoversTheWholeExchange) {
  testServer srv;
  srv.Server().Get("/no-headers", [&](const httplib::Request&, httplib::Response& res) {
    srv.Hold(10s);
    res.set_content("late", "text/plain");
  });
  // Headers arrive at once, the body never finishes.
  srv.Server().Get("/stalled-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("0123456789", 10);
        return true;
      }
      srv.Hold(10s);
      return false;
    });
  });
  Client client(300ms);
  struct Case {
    const char* path;
    bool read_body;
  };
  for (const Case& c : {Case{"/no-headers", false}, Case{"/stalled-body", true}}) {
    SCOPED_TRACE(c.path);
    Request req;
    req.URL = srv.URL(c.path);
    auto start = std::chrono::steady_clock::now();
    auto res = client.Do(Context::Background(), req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Is(ErrReadBody), c.read_body) << res.error().Message();
    EXPECT_FALSE(res.error().Is(ErrCanceled));
  }
}

TEST(HttpClient, CancellationWhileReadingTheBodyIsAReadError) {
  testServer srv;
  CancelFunc cancel;
  srv.Server().Get("/stalled-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("0123456789", 10);
        return true;
      }
      cancel();
      srv.Hold(10s);
      return false;
    });
  });
  Client client(60s);
  auto [ctx, c] = WithCancel(Context::Background());
  cancel = c;
  Request req;
  req.URL = srv.URL("/stalled-body");
  auto start = std::chrono::steady_clock::now();
  auto res = client.Do(ctx, req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrReadBody)) << res.error().Message();
  EXPECT_TRUE(ctx.Err().has_value());
}

TEST(HttpClient, BodyLimitsCutTheBodyWithoutFailing) {
  // Declared before the server: a reply cut short may still be streaming from
  // a server thread until the server stops.
  const std::string big(100000, 'x');
  testServer srv;
  srv.Server().Get("/ok", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  srv.Server().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(big, "text/plain");
  });
  // Chunked replies announce no length, so the cut happens mid-stream.
  srv.Server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 100; ++i) {
        if (!sink.write(big.data(), 1000)) return false;
      }
      sink.done();
      return true;
    });
  });
  Client client(5s);
  struct Case {
    const char* path;
    size_t max_body;
    size_t max_error_body;
    int status;
    size_t want;
  };
  const size_t kAll = std::numeric_limits<size_t>::max();
  for (const Case& c : {Case{"/ok", kAll, 10, 200, 100000}, Case{"/ok", 1000, kAll, 200, 1000},
                        Case{"/ok", 0, kAll, 200, 0}, Case{"/missing", 10, 4096, 404, 4096},
                        Case{"/missing", 10, kAll, 404, 100000}, Case{"/chunked", 1500, kAll, 200, 1500}}) {
    SCOPED_TRACE(::testing::Message() << c.path << " max_body=" << c.max_body << " max_error_body=" << c.max_error_body);
    Request req;
    req.URL = srv.URL(c.path);
    req.MaxBody = c.max_body;
    req.MaxErrorBody = c.max_error_body;
    auto res = client.Do(Context::Background(), req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Status, c.status);
    EXPECT_EQ(res->Body.size(), c.want);
    EXPECT_EQ(res->Truncated, c.want < 100000) << "a cut body says so";
  }
}

TEST(HttpClient, RefusesControlCharactersBeforeSending) {
  testServer srv;
  srv.Server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++srv.Requests;
    res.set_content("ok", "text/plain");
  });
  Client client(5s);
  struct Case {
    const char* name;
    std::string header;
    std::string value;
  };
  const Case cases[] = {
      {"CRLF in value", "x-request-id", "abc\r\nx-injected: 1"},
      {"LF in value", "authorization", "Bearer a\nb"},
      {"CR in value", "x-api-key", "key\r"},
      {"NUL in value", "x-api-key", std::string("k\0ey", 4)},
      {"DEL in value", "x-api-key", "key\x7f"},
      {"colon in name", "x-a:b", "v"},
      {"space in name", "x a", "v"},
      {"LF in name", "x\na", "v"},
      {"empty name", "", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.URL = srv.URL("/");
    req.Headers = {{"accept", "application/json"}, {c.header, c.value}};
    auto res = client.Do(Context::Background(), req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrInvalidRequest));
    EXPECT_NE(res.error().Message().find("header"), std::string::npos) << res.error().Message();
  }
  EXPECT_EQ(srv.Requests.load(), 0);

  // A well-formed request on the same client still goes through.
  Request ok;
  ok.URL = srv.URL("/");
  ok.Headers = {{"x-api-key", "plain-key"}};
  auto res = client.Do(Context::Background(), ok);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(srv.Requests.load(), 1);
}

TEST(HttpClient, RefusedConnectionIsATransportError) {
  std::string url;
  {
    testServer srv;
    url = srv.URL("/mcp");
  }  // the port is closed again
  Client client(5s);
  Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = "{}";
  auto res = client.Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().Is(ErrReadBody));
  EXPECT_FALSE(res.error().Is(ErrCanceled));
  EXPECT_FALSE(res.error().Message().empty());
}

}  // namespace
}  // namespace vexa::http
