#include "shared/platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/raw_socket.h"

namespace vexa::platform {
namespace {

using namespace std::chrono_literals;
namespace rawsock = vexa::testing::rawsock;

TEST(ProbeTCPTest, ConnectsOrSaysWhereItCouldNot) {
  int port = 0;
  const rawsock::Handle listener = rawsock::ListenLoopback(&port);
  ASSERT_NE(listener, rawsock::kInvalid);
  const std::string where = std::to_string(port);
  auto probed = ProbeTCP(Context::Background(), "127.0.0.1", where, 5s);
  EXPECT_TRUE(probed) << probed.error().Message();

  rawsock::Close(listener);  // nothing listens there any more
  auto refused = ProbeTCP(Context::Background(), "127.0.0.1", where, 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("dial tcp 127.0.0.1:" + where + ": connect: "))
      << refused.error().Message();

  // A context that is already done is the answer, without a connection.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = ProbeTCP(done, "127.0.0.1", where, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled)) << cancelled.error().Message();
}

// A listener whose queue of connections nobody accepts is full ignores the
// next connection's first packet, so that connection stays under way: what a
// backend behind a dead path looks like, on loopback.
TEST(ProbeTCPTest, AConnectionThatHangsEndsAtItsTimeOrWhenCancelled) {
  int port = 0;
  const rawsock::Handle listener = rawsock::ListenLoopback(&port);
  ASSERT_NE(listener, rawsock::kInvalid);
  const std::string where = std::to_string(port);
  // Each probe that connects stays in the queue; the first that does not is
  // the one past the queue's end.
  Result<void> probed;
  for (int i = 0; i < 1000 && probed; ++i) {
    probed = ProbeTCP(Context::Background(), "127.0.0.1", where, 300ms);
  }
  ASSERT_FALSE(probed) << "the queue never filled";
  EXPECT_EQ(probed.error().Message(), "dial tcp 127.0.0.1:" + where + ": i/o timeout");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = ProbeTCP(ctx, "127.0.0.1", where, 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "dial tcp 127.0.0.1:" + where + ": context canceled");
  EXPECT_LT(took, 10s);
  rawsock::Close(listener);
}

}  // namespace
}  // namespace vexa::platform
