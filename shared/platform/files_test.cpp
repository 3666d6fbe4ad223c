#include "shared/platform/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scratch_dir.h"

namespace vexa::platform {
namespace {

namespace fs = std::filesystem;

// The owner-only protection as the OS itself reports it (mode bits on POSIX,
// the access list on Windows), for the file, the directory created for it and
// that directory's new parent.
TEST(FilesTest, WriteFileAtomicLeavesOnlyTheOwnerWithAccess) {
  vexa::testing::ScratchDir dir;
  auto target = dir.path() / "new" / "cfg" / "secret.json";
  ASSERT_TRUE(WriteFileAtomic(target, "{}", ".secret-", ".json"));
  for (const auto& p : {target, target.parent_path(), target.parent_path().parent_path()}) {
    SCOPED_TRACE(p.string());
    auto owner_only = IsOwnerOnly(p);
    ASSERT_TRUE(owner_only) << owner_only.error().message();
    EXPECT_TRUE(*owner_only);
  }
  // A file made by other means is not owner-only, so the check can tell.
  auto plain = dir.path() / "plain.txt";
  std::ofstream(plain) << "x";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto plain_only = IsOwnerOnly(plain);
  ASSERT_TRUE(plain_only) << plain_only.error().message();
  EXPECT_FALSE(*plain_only);
  // Replacing the file keeps it protected.
  ASSERT_TRUE(WriteFileAtomic(target, "{\"a\":1}", ".secret-", ".json"));
  EXPECT_TRUE(IsOwnerOnly(target).value_or(false));
  EXPECT_EQ(ReadFile(target).value_or(""), "{\"a\":1}");
}

}  // namespace
}  // namespace vexa::platform
