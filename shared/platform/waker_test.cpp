#include "shared/platform/waker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/platform/poll.h"

namespace vexa::platform {
namespace {

// An event loop that sleeps on the waker's handle, and two threads that hand
// it work and wake it, over and over, each while the loop drains the other's
// wake-up. Every piece of work must be taken without the loop's wait running
// out: a lost wake-up leaves a real loop asleep with input waiting.
TEST(WakerTest, NoWakeUpIsLostWhileTheLoopDrainsOthers) {
  auto made = Waker::Make();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  Waker& waker = **made;
  constexpr int kRounds = 2000;
  std::atomic<int> handed{0}, taken{0};
  std::atomic<bool> done{false};
  std::atomic<int> slept_through{0};
  std::atomic<bool> broken{false};

  std::thread loop([&] {
    while (!done) {
      PollItem item{waker.Handle(), kPollIn, 0};
      auto n = Poll(std::span(&item, 1), 5000);
      if (!n) {
        ADD_FAILURE() << n.error().Message();
        broken = true;
        return;
      }
      if (*n == 0 && taken.load() != handed.load()) ++slept_through;
      waker.Drain();
      taken.store(handed.load());
    }
  });
  // In each round one thread hands work and wakes the loop; the other hands
  // more the moment the loop has taken the first, so that its wake-up meets
  // the first thread's send still returning and the loop draining it.
  auto first = [&] {
    for (int r = 1; r <= kRounds && slept_through == 0 && !broken; ++r) {
      ++handed;
      waker.Wake();
      // Bounded by the loop's own wait: it reports a loss first.
      while (taken.load() < 2 * r && slept_through == 0 && !broken) std::this_thread::yield();
    }
  };
  std::thread second([&] {
    for (int r = 1; r <= kRounds && slept_through == 0 && !broken; ++r) {
      while (taken.load() < 2 * r - 1 && slept_through == 0 && !broken) std::this_thread::yield();
      ++handed;
      waker.Wake();
      while (taken.load() < 2 * r && slept_through == 0 && !broken) std::this_thread::yield();
    }
  });
  first();
  second.join();
  done = true;
  waker.Wake();
  loop.join();
  EXPECT_EQ(slept_through.load(), 0) << "the loop slept through a wake-up";
  EXPECT_EQ(taken.load(), handed.load());
}

}  // namespace
}  // namespace vexa::platform
