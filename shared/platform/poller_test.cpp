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

}  // namespace
}  // namespace vexa::platform
