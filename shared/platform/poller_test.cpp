#include "shared/platform/poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "shared/platform/input.h"
#include "testing/scratch_dir.h"

namespace vexa::platform {
namespace {

bool Has(const std::vector<PollItem>& ready, std::intptr_t handle) {
  return std::any_of(ready.begin(), ready.end(), [&](const PollItem& i) { return i.handle == handle; });
}

std::vector<PollItem> WaitFor(Poller& p, int timeout_ms) {
  std::vector<PollItem> ready;
  EXPECT_TRUE(p.Wait(timeout_ms, ready).has_value());
  return ready;
}

TEST(PollerTest, ReportsWhatIsWantedAndForgetsWhatIsNot) {
  auto poller = std::move(*Poller::Make());
  auto pipe = *MakePipe();
  poller->Watch(pipe.read, kPollIn);
  EXPECT_FALSE(Has(WaitFor(*poller, 0), pipe.read));
  ASSERT_TRUE(WritePipe(pipe.write, "x"));
  auto ready = WaitFor(*poller, 1000);
  ASSERT_TRUE(Has(ready, pipe.read));
  EXPECT_NE(ready[0].revents & kPollIn, 0);

  // No longer wanted: still readable, but never reported, also not on the next waits.
  poller->Watch(pipe.read, 0);
  EXPECT_FALSE(Has(WaitFor(*poller, 0), pipe.read));
  EXPECT_FALSE(Has(WaitFor(*poller, 0), pipe.read));
  // Wanted again: reported again.
  poller->Watch(pipe.read, kPollIn);
  EXPECT_TRUE(Has(WaitFor(*poller, 1000), pipe.read));

  // A handle forgotten and closed; a new one with the same number is watched afresh.
  poller->Forget(pipe.read);
  ClosePipe(pipe.read);
  ClosePipe(pipe.write);
  auto again = *MakePipe();
  poller->Watch(again.read, kPollIn);
  EXPECT_FALSE(Has(WaitFor(*poller, 0), again.read));
  ASSERT_TRUE(WritePipe(again.write, "y"));
  EXPECT_TRUE(Has(WaitFor(*poller, 1000), again.read));
  ClosePipe(again.read);
  ClosePipe(again.write);
}

TEST(PollerTest, AnInputThatIsAFileIsAlwaysReady) {
  testing::ScratchDir dir;
  const auto path = dir.path() / "input";
  std::ofstream(path) << "{}\n";
  std::FILE* f = std::fopen(path.string().c_str(), "r");
  ASSERT_NE(f, nullptr);
  auto poller = std::move(*Poller::Make());
  const auto handle = static_cast<std::intptr_t>(fileno(f));
  poller->Watch(handle, kPollIn);
  EXPECT_TRUE(Has(WaitFor(*poller, 1000), handle));
  poller->Watch(handle, 0);
  EXPECT_FALSE(Has(WaitFor(*poller, 0), handle));
  poller->Forget(handle);
  std::fclose(f);
}

TEST(PollerTest, ReportsWritableHandlesForOutOnly) {
  auto poller = std::move(*Poller::Make());
  auto pipe = *MakePipe();
  poller->Watch(pipe.write, kPollOut);
  poller->Watch(pipe.read, kPollIn);
  auto ready = WaitFor(*poller, 1000);
  ASSERT_TRUE(Has(ready, pipe.write));
  EXPECT_FALSE(Has(ready, pipe.read));
  for (const auto& item : ready) {
    if (item.handle == pipe.write) {
      EXPECT_EQ(item.revents & (kPollIn | kPollOut), kPollOut);
    }
  }
  poller->Forget(pipe.read);
  poller->Forget(pipe.write);
  ClosePipe(pipe.read);
  ClosePipe(pipe.write);
}

// Where the wait is select(), whose sets are sized for the highest handle: one
// numbered past FD_SETSIZE (1024) must neither be missed nor overrun them.
TEST(PollerTest, AHandleNumberedPastAThousandIsWaitedOn) {
  std::vector<PipeEnds> pipes;
  for (int i = 0; i < 1000 && (pipes.empty() || pipes.back().read < 1100); ++i) {
    auto pipe = MakePipe();
    if (!pipe) break;
    pipes.push_back(*pipe);
  }
  const bool far_enough = !pipes.empty() && pipes.back().read >= 1100;
  auto poller = std::move(*Poller::Make());
  if (far_enough) {
    const auto far = pipes.back();
    poller->Watch(far.read, kPollIn);
    poller->Watch(pipes.front().read, kPollIn);
    EXPECT_FALSE(Has(WaitFor(*poller, 0), far.read));
    ASSERT_TRUE(WritePipe(far.write, "x"));
    auto ready = WaitFor(*poller, 1000);
    EXPECT_TRUE(Has(ready, far.read));
    EXPECT_FALSE(Has(ready, pipes.front().read));
    poller->Forget(far.read);
    poller->Forget(pipes.front().read);
  }
  for (const auto& pipe : pipes) {
    ClosePipe(pipe.read);
    ClosePipe(pipe.write);
  }
  if (!far_enough) GTEST_SKIP() << "cannot open enough pipes to number one past 1100";
}

}  // namespace
}  // namespace vexa::platform
