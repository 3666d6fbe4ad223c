#include "shared/http/pool.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/http/client.h"
#include "shared/http/multi.h"
#include "shared/http/transfer.h"
#include "shared/platform/socket.h"
#include "testing/multi_loop.h"

namespace vexa::http {
namespace {

using namespace std::chrono_literals;

// A loopback server that answers with the client's port (one per connection).
// It holds requests whose body is "hold" until released, and those whose body
// is "gather" until sixteen of them are there at once.
class portServer {
 public:
  portServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(40); };
    server_.set_keep_alive_max_count(1000);
    server_.set_tcp_nodelay(true);
    server_.Post("/port", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.body == "hold") {
        ++held_;
        cv_.notify_all();
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return released_; });
      }
      if (req.body == "gather") {
        std::unique_lock lock(mu_);
        const int round = gathered_++ / 16;
        cv_.notify_all();
        cv_.wait_for(lock, 10s, [&] { return gathered_ >= 16 * (round + 1); });
      }
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // The library listens with a queue of 5: a burst of connections would wait for a retry.
    std::intptr_t listener = -1;
    server_.set_socket_options(
        [&listener](auto sock) { listener = static_cast<std::intptr_t>(sock); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    (void)platform::SetListenBacklog(listener, 128);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~portServer() {
    Release();
    Shared->CloseIdle();
    Pool::Process()->CloseIdle();
    server_.stop();
    thread_.join();
  }
  Request Post(std::string body) const {
    Request r;
    r.Method = "POST";
    r.URL = "http://127.0.0.1:" + std::to_string(port_) + "/port";
    r.Body = std::move(body);
    return r;
  }
  // Waits (bounded) until `n` held requests have arrived.
  bool WaitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_.load() >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::shared_ptr<Pool> Shared = std::make_shared<Pool>();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> held_{0};
  bool released_ = false;
  int gathered_ = 0;
};

std::string body(const Result<Response>& r) {
  return r ? r->Body : "failed: " + r.error().Message();
}

// What a call on another thread answered, once it has.
struct answer {
  std::string Text;
  std::atomic<bool> Ready{false};
  void Set(std::string text) {
    Text = std::move(text);
    Ready.store(true);
  }
};

TEST(HttpPool, BlockingCallsAndALoopShareOneConnection) {
  portServer srv;
  Client client(5s, srv.Shared);
  std::vector<std::string> ports;
  ports.push_back(body(client.Do(Context::Background(), srv.Post("before"))));
  {
    vexa::testing::MultiLoop driver(5s, srv.Shared);
    std::optional<Result<Response>> got;
    driver.Exchanges().Start(srv.Post("loop"), [&](Result<Response> r) { got = std::move(r); });
    ASSERT_TRUE(driver.Drive([&] { return got.has_value(); }));
    ports.push_back(body(*got));
    // Another thread's blocking call runs on the loop while it drives the pool.
    answer other;
    std::thread t(
        [&] { other.Set(body(client.Do(Context::Background(), srv.Post("other thread")))); });
    ASSERT_TRUE(driver.Drive([&] { return other.Ready.load(); }));
    t.join();
    ports.push_back(other.Text);
    // On the loop's own thread a blocking call would wait for itself.
    auto own = client.Do(Context::Background(), srv.Post("loop thread"));
    ASSERT_FALSE(own);
    EXPECT_NE(own.error().Message().find("event loop"), std::string::npos) << own.error().Message();
  }
  ports.push_back(body(client.Do(Context::Background(), srv.Post("after"))));
  for (const auto& p : ports) EXPECT_EQ(p, ports.front());

  srv.Shared->CloseIdle();
  EXPECT_NE(body(client.Do(Context::Background(), srv.Post("closed"))), ports.front());
}

TEST(HttpPool, ConcurrentBlockingCallsTakeTurnsDrivingAndAllEnd) {
  portServer srv;
  Client client(10s, srv.Shared);
  // Three callers hold the server while others come and go: whoever drives
  // must keep the held ones going after its own call has ended.
  constexpr int kHeld = 3, kQuick = 24;
  std::vector<std::string> held(kHeld), quick(kQuick);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHeld; ++i) {
    threads.emplace_back(
        [&, i] { held[i] = body(client.Do(Context::Background(), srv.Post("hold"))); });
  }
  ASSERT_TRUE(srv.WaitHeld(kHeld));
  for (int i = 0; i < kQuick; ++i) {
    threads.emplace_back(
        [&, i] { quick[i] = body(client.Do(Context::Background(), srv.Post("quick"))); });
  }
  // A cancelled caller ends at once, whoever drives.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<Response>> cancelled;
  threads.emplace_back([&] { cancelled = client.Do(ctx, srv.Post("hold")); });
  ASSERT_TRUE(srv.WaitHeld(kHeld + 1));
  cancel();
  for (size_t i = kHeld; i < threads.size(); ++i) threads[i].join();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().Is(ErrCanceled)) << cancelled->error().Message();
  for (const auto& q : quick) EXPECT_FALSE(q.starts_with("failed")) << q;
  srv.Release();
  for (int i = 0; i < kHeld; ++i) threads[i].join();
  for (const auto& h : held) EXPECT_FALSE(h.starts_with("failed")) << h;
}

TEST(HttpPool, ALoopTakesOverFromACallerThatIsDriving) {
  portServer srv;
  Client client(10s, srv.Shared);
  answer held;
  std::thread t([&] { held.Set(body(client.Do(Context::Background(), srv.Post("hold")))); });
  ASSERT_TRUE(srv.WaitHeld(1));
  // The caller is driving, waiting for its held reply; the loop attaches
  // without waiting for that reply, and carries the call to its end.
  vexa::testing::MultiLoop driver(5s, srv.Shared);
  std::optional<Result<Response>> mine;
  driver.Exchanges().Start(srv.Post("loop"), [&](Result<Response> r) { mine = std::move(r); });
  ASSERT_TRUE(driver.Drive([&] { return mine.has_value(); }));
  EXPECT_TRUE(*mine) << mine->error().Message();
  EXPECT_FALSE(held.Ready.load());
  srv.Release();
  ASSERT_TRUE(driver.Drive([&] { return held.Ready.load(); }));
  t.join();
  EXPECT_FALSE(held.Text.starts_with("failed")) << held.Text;
}

TEST(HttpPool, ConnectionsABurstOpenedAreKeptForTheNext) {
  portServer srv;
  vexa::testing::MultiLoop driver(5s, srv.Shared);
  constexpr int kBurst = 16;
  std::set<std::string> ports;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int done = 0;
    for (int i = 0; i < kBurst; ++i) {
      driver.Exchanges().Start(srv.Post("gather"), [&](Result<Response> r) {
        ++done;
        ports.insert(body(r));
      });
    }
    ASSERT_TRUE(driver.Drive([&] { return done == kBurst; }));
    // Calls one at a time in between: libcurl's cache would shrink to four
    // times the transfers running, closing one idle connection per call.
    for (int i = 0; i < 2 * kBurst; ++i) {
      std::optional<Result<Response>> one;
      driver.Exchanges().Start(srv.Post("one"), [&](Result<Response> r) { one = std::move(r); });
      ASSERT_TRUE(driver.Drive([&] { return one.has_value(); }));
      ports.insert(body(*one));
    }
  }
  // HTTP/1.1: each burst needs one connection per call at once; the second
  // finds the first's all still there.
  EXPECT_EQ(ports.size(), static_cast<size_t>(kBurst));
  for (const auto& p : ports) EXPECT_FALSE(p.starts_with("failed")) << p;
}

TEST(HttpPool, NoticesThatTheMachineSlept) {
  using std::chrono::system_clock;
  using Steady = std::chrono::steady_clock;
  const auto wall = system_clock::now();
  const auto steady = Steady::now();
  struct Case {
    const char* name;
    std::chrono::seconds wall_passed, steady_passed;
    bool slept;
  };
  for (const Case& c :
       {Case{"awake an hour", 3600s, 3600s, false}, Case{"asleep an hour", 3600s, 2s, true},
        Case{"asleep ten seconds", 12s, 2s, false}, Case{"clock set back", 0s, 60s, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::sleptBetween(wall, steady, wall + c.wall_passed, steady + c.steady_passed),
              c.slept);
  }
}

}  // namespace
}  // namespace vexa::http
