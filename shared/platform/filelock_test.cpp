#include "shared/platform/filelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "shared/platform/files.h"
#include "testing/scratch_dir.h"
#include "testing/special_files.h"

namespace vexa::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two locks on one path exclude each other (within a process as between
// processes): the second waits its bounded time and gives up, or gets the
// lock as soon as the first lets go.
TEST(FileLockTest, ExcludesAndHandsOver) {
  vexa::testing::ScratchDir dir;
  auto path = dir.Path() / "new" / "cfg" / "credentials.json.lock";
  auto first = FileLock::Acquire(path, 0ms);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Held());

  auto second = FileLock::Acquire(path, 50ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLockTimeout)) << second.error().Message();

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto third = FileLock::Acquire(path, 30s);
    got = third.has_value();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  first->Release();
  EXPECT_FALSE(first->Held());
  waiter.join();
  EXPECT_TRUE(got);
  // Released again by the waiter's lock going out of scope; the file stays.
  EXPECT_TRUE(FileLock::Acquire(path, 0ms));
  EXPECT_TRUE(fs::exists(path));
}

// The missing directories and the lock file are made owner-only, as the OS reports it.
TEST(FileLockTest, LockFileIsOwnerOnly) {
  vexa::testing::ScratchDir dir;
  auto path = dir.Path() / "new" / "cfg" / "credentials.json.lock";
  ASSERT_TRUE(FileLock::Acquire(path, 0ms));
  for (const auto& p : {path, path.parent_path(), path.parent_path().parent_path()}) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(IsOwnerOnly(p).value_or(false));
  }
}

// A link or a FIFO in the lock file's place is refused, not followed or waited on.
TEST(FileLockTest, RefusesWhatIsNotAPlainFile) {
  vexa::testing::ScratchDir dir;
  auto target = dir.Path() / "target";
  std::ofstream(target) << "keep";
  auto link = dir.Path() / "link.lock";
  if (vexa::testing::MakeSymlink(target, link)) {
    EXPECT_FALSE(FileLock::Acquire(link, 0ms));
  }
  auto fifo = dir.Path() / "fifo.lock";
  if (vexa::testing::MakeFIFO(fifo)) {
    auto r = FileLock::Acquire(fifo, 0ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotRegular)) << r.error().Message();
  }
  EXPECT_EQ(ReadFile(target).value_or(""), "keep");
}

}  // namespace
}  // namespace vexa::platform
