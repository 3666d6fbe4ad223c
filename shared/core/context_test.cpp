/*
 * Checks cancellation, deadlines, values and sleeping through the public Context functions. Real
 * clocks and threads are involved, so short delays trigger the event and much longer ones bound
 * the wait if it does not come. Error kinds are compared with Is, which tells a cancel from an
 * expired deadline.
 */
#include "shared/core/context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // A default context has no stop source behind it, so its token can never be stopped.
  EXPECT_FALSE(bg.StopToken().stop_possible());
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // Cancelling the middle of three levels shows both directions: the grandchild ends, the parent
  // goes on.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled));
  cancel_child();  // a second call changes nothing
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
}

TEST(Context, DeadlineFiresActivelyAndTellsItselfApart) {
  // A later deadline registered first must not hold back an earlier one.
  auto [far, cancel_far] = WithTimeout(Context(), 1h);
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  // A blocked wait on the stop token wakes when the deadline passes.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // wait_for returns the predicate's value, so a stop request also yields false; Done and Err then
  // tell why.
  bool woke = cv.wait_for(lock, child.StopToken(), 10s, [] { return false; });
  EXPECT_FALSE(woke);
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
  EXPECT_FALSE(child.Err()->Is(ErrCanceled));
  EXPECT_TRUE(child.Deadline().has_value());
}

TEST(Context, EarlierParentDeadlineWins) {
  auto [parent, c1] = WithTimeout(Context(), 1h);
  // Two hours asked under a one-hour parent: the child keeps the parent's deadline.
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [past, c3] = WithDeadline(parent, Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Err()->Is(ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
}

TEST(Context, CancelBeforeDeadlineReportsCancelled) {
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  cancel();
  // The token is already stopped, so this returns without waiting out the 200 ms.
  EXPECT_FALSE(ctx.SleepFor(200ms));
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled));
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  // Keys are told apart by address, so two objects holding the same 0 are different keys.
  static const int key_a = 0, key_b = 0;
  Context a = WithValue(Context(), &key_a, std::string("one"));
  auto [child, cancel] = WithCancel(a);
  Context b = WithValue(child, &key_b, 42);
  Context shadow = WithValue(b, &key_a, std::string("two"));
  ASSERT_NE(b.Value<std::string>(&key_a), nullptr);
  EXPECT_EQ(*b.Value<std::string>(&key_a), "one");
  EXPECT_EQ(*shadow.Value<std::string>(&key_a), "two");
  EXPECT_EQ(*b.Value<int>(&key_b), 42);
  EXPECT_EQ(b.Value<std::string>(&key_b), nullptr);  // another type
  EXPECT_EQ(a.Value<int>(&key_b), nullptr);
  cancel();
  EXPECT_TRUE(b.Done());  // values ride on the cancellable parent
}

TEST(Context, CancelFromAnotherThreadWakesSleeper) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(30s));
  // A std::thread must be joined before it is destroyed, or the program terminates.
  t.join();
}

}  // namespace
}  // namespace vexa
