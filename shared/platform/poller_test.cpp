#include "shared/platform/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "shared/platform/input.h"
#include "testing/scratch_dir.h"

namespace vexa::platform {
namespace {

bool has(const std::vector<PollItem>& ready, std::intptr_t handle) {
  return std::any_of(ready.begin(), ready.end(), [&](const PollItem& i) { return i.Handle == handle; });
}

std::vector<PollItem> waitFor(Poller& p, int timeout_ms) {
  std::vector<PollItem> ready;
  EXPECT_TRUE(p.Wait(timeout_ms, ready).has_value());
  return ready;
}

TEST(PollerTest, ReportsWhatIsWantedAndForgetsWhatIsNot) {
  auto poller = std::move(*Poller::Make());
  auto pipe = *MakePipe();
  poller->Watch(pipe.Read, kPollIn);
  EXPECT_FALSE(has(waitFor(*poller, 0), pipe.Read));
  ASSERT_TRUE(WritePipe(pipe.Write, "x"));
  auto ready = waitFor(*poller, 1000);
  ASSERT_TRUE(has(ready, pipe.Read));
  EXPECT_NE(ready[0].Revents & kPollIn, 0);

  // No longer wanted: still readable, but never reported, also not on the next waits.
  poller->Watch(pipe.Read, 0);
  EXPECT_FALSE(has(waitFor(*poller, 0), pipe.Read));
  EXPECT_FALSE(has(waitFor(*poller, 0), pipe.Read));
  // Wanted again: reported again.
  poller->Watch(pipe.Read, kPollIn);
  EXPECT_TRUE(has(waitFor(*poller, 1000), pipe.Read));

  // A handle forgotten and closed; a new one with the same number is watched afresh.
  poller->Forget(pipe.Read);
  ClosePipe(pipe.Read);
  ClosePipe(pipe.Write);
  auto again = *MakePipe();
  poller->Watch(again.Read, kPollIn);
  EXPECT_FALSE(has(waitFor(*poller, 0), again.Read));
  ASSERT_TRUE(WritePipe(again.Write, "y"));
  EXPECT_TRUE(has(waitFor(*poller, 1000), again.Read));
  ClosePipe(again.Read);
  ClosePipe(again.Write);
}

TEST(PollerTest, AnInputThatIsAFileIsAlwaysReady) {
  testing::ScratchDir dir;
  const auto path = dir.Path() / "input";
  std::ofstream(path) << "{}\n";
  std::FILE* f = std::fopen(path.string().c_str(), "r");
  ASSERT_NE(f, nullptr);
  auto poller = std::move(*Poller::Make());
  const auto handle = static_cast<std::intptr_t>(fileno(f));
  poller->Watch(handle, kPollIn);
  EXPECT_TRUE(has(waitFor(*poller, 1000), handle));
  poller->Watch(handle, 0);
  EXPECT_FALSE(has(waitFor(*poller, 0), handle));
  poller->Forget(handle);
  std::fclose(f);
}

TEST(PollerTest, ReportsWritableHandlesForOutOnly) {
  auto poller = std::move(*Poller::Make());
  auto pipe = *MakePipe();
  poller->Watch(pipe.Write, kPollOut);
  poller->Watch(pipe.Read, kPollIn);
  auto ready = waitFor(*poller, 1000);
  ASSERT_TRUE(has(ready, pipe.Write));
  EXPECT_FALSE(has(ready, pipe.Read));
  for (const auto& item : ready) {
    if (item.Handle == pipe.Write) {
      EXPECT_EQ(item.Revents & (kPollIn | kPollOut), kPollOut);
    }
  }
  poller->Forget(pipe.Read);
  poller->Forget(pipe.Write);
  ClosePipe(pipe.Read);
  ClosePipe(pipe.Write);
}

// Where the wait is select(), whose sets are sized for the highest handle: one
// numbered past FD_SETSIZE (1024) must neither be missed nor overrun them.
TEST(PollerTest, AHandleNumberedPastAThousandIsWaitedOn) {
  std::vector<PipeEnds> pipes;
  for (int i = 0; i < 1000 && (pipes.empty() || pipes.back().Read < 1100); ++i) {
    auto pipe = MakePipe();
    if (!pipe) break;
    pipes.push_back(*pipe);
  }
  const bool far_enough = !pipes.empty() && pipes.back().Read >= 1100;
  auto poller = std::move(*Poller::Make());
  if (far_enough) {
    const auto far = pipes.back();
    poller->Watch(far.Read, kPollIn);
    poller->Watch(pipes.front().Read, kPollIn);
    EXPECT_FALSE(has(waitFor(*poller, 0), far.Read));
    ASSERT_TRUE(WritePipe(far.Write, "x"));
    auto ready = waitFor(*poller, 1000);
    EXPECT_TRUE(has(ready, far.Read));
    EXPECT_FALSE(has(ready, pipes.front().Read));
    poller->Forget(far.Read);
    poller->Forget(pipes.front().Read);
  }
  for (const auto& pipe : pipes) {
    ClosePipe(pipe.Read);
    ClosePipe(pipe.Write);
  }
  if (!far_enough) GTEST_SKIP() << "cannot open enough pipes to number one past 1100";
}

}  // namespace
}  // namespace vexa::platform
