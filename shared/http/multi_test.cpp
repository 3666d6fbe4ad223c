#include "shared/http/multi.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/core/context.h"
#include "testing/loopback_http.h"
#include "testing/multi_loop.h"

namespace vexa::http {
namespace {

using namespace std::chrono_literals;

// A loopback server that reports each request's connection (the client's port)
// and can hold a handler until released.
struct testServer : vexa::testing::LoopbackHTTPServer {
  testServer() {
    Server().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.body == "hold") Hold(10s);
      res.set_content("echo:" + req.body + "@" + std::to_string(req.remote_port), "text/plain");
    });
    Server().Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("part", 4);
        Hold(10s);
        sink.done();
        return true;
      });
    });
  }
};

Request post(const testServer& srv, std::string body) {
  Request r;
  r.Method = "POST";
  r.URL = srv.URL("/echo");
  r.Body = std::move(body);
  return r;
}

// The connection a reply came over ("echo:<body>@<client port>").
std::string portOf(const std::string& reply) { return reply.substr(reply.find('@') + 1); }

TEST(HttpMulti, RunsExchangesConcurrentlyAndReusesConnections) {
  testServer srv;
  vexa::testing::MultiLoop loop;
  Multi& m = loop.Exchanges();
  std::vector<std::optional<Result<Response>>> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    // Bodies short enough for std::string's in-place storage must still go out intact.
    m.Start(post(srv, "call" + std::to_string(i)), [&got, i](Result<Response> r) { got[i] = std::move(r); });
  }
  ASSERT_TRUE(loop.Drive([&] { return m.Running() == 0; }));
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].has_value() && got[i]->has_value()) << i;
    EXPECT_EQ((*got[i])->Status, 200);
    EXPECT_TRUE((*got[i])->Body.starts_with("echo:call" + std::to_string(i) + "@")) << (*got[i])->Body;
  }
  // One after another, the exchanges share one kept connection.
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) {
    std::optional<Result<Response>> one;
    m.Start(post(srv, "again"), [&](Result<Response> r) { one = std::move(r); });
    ASSERT_TRUE(loop.Drive([&] { return one.has_value(); }));
    ASSERT_TRUE(one->has_value()) << one->error().Message();
    ports.push_back(portOf((*one)->Body));
  }
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST(HttpMulti, CancelEndsTheExchangeAtOnceAndDropsItsConnection) {
  testServer srv;
  vexa::testing::MultiLoop loop;
  Multi& m = loop.Exchanges();
  std::optional<Result<Response>> first;
  m.Start(post(srv, "warm"), [&](Result<Response> r) { first = std::move(r); });
  ASSERT_TRUE(loop.Drive([&] { return first.has_value(); }));
  ASSERT_TRUE(first->has_value());

  std::optional<Result<Response>> held;
  auto id = m.Start(post(srv, "hold"), [&](Result<Response> r) { held = std::move(r); });
  loop.Drive([] { return false; }, 200ms);  // the request reaches the server and waits there
  ASSERT_FALSE(held.has_value());
  m.Cancel(id, Error(ErrCanceled));
  ASSERT_TRUE(held.has_value()) << "done runs within Cancel";
  ASSERT_FALSE(held->has_value());
  EXPECT_TRUE(held->error().Is(ErrCanceled));
  EXPECT_FALSE(held->error().Is(ErrReadBody));
  m.Cancel(id, Error(ErrCanceled));  // a second cancel is ignored
  srv.Release();

  std::optional<Result<Response>> after;
  m.Start(post(srv, "after"), [&](Result<Response> r) { after = std::move(r); });
  ASSERT_TRUE(loop.Drive([&] { return after.has_value(); }));
  ASSERT_TRUE(after->has_value());
  // The held exchange had taken the kept connection; cancelling it closed it.
  EXPECT_NE(portOf((*first)->Body), portOf((*after)->Body));
}

TEST(HttpMulti, CancelAfterTheHeadersIsAReadError) {
  testServer srv;
  vexa::testing::MultiLoop loop;
  Multi& m = loop.Exchanges();
  Request req;
  req.URL = srv.URL("/stream");
  std::optional<Result<Response>> got;
  auto id = m.Start(req, [&](Result<Response> r) { got = std::move(r); });
  loop.Drive([] { return false; }, 300ms);
  m.Cancel(id, Error(ErrCanceled));
  ASSERT_TRUE(got.has_value() && !got->has_value());
  EXPECT_TRUE(got->error().Is(ErrReadBody));
  EXPECT_NE(got->error().Message().find("context canceled"), std::string::npos) << got->error().Message();
}

TEST(HttpMulti, RefusedRequestsEndOnTheNextRoundNotWithinStart) {
  vexa::testing::MultiLoop loop;
  Multi& m = loop.Exchanges();
  Request req;
  req.URL = "http://127.0.0.1:9/x";
  req.Headers = {{"x-bad", "a\r\nInjected: 1"}};
  std::optional<Result<Response>> got;
  m.Start(req, [&](Result<Response> r) { got = std::move(r); });
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(m.TimeoutMs(), 0);
  ASSERT_TRUE(loop.Drive([&] { return got.has_value(); }));
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().Is(ErrInvalidRequest));
}

}  // namespace
}  // namespace vexa::http
