#include "shared/platform/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scratch_dir.h"
#include "testing/special_files.h"

namespace vexa::platform {
namespace {

namespace fs = std::filesystem;

// The owner-only protection as the OS itself reports it (mode bits on POSIX,
// the access list on Windows), for the file, the directory created for it and
// that directory's new parent.
TEST(FilesTest, WriteFileAtomicLeavesOnlyTheOwnerWithAccess) {
  vexa::testing::ScratchDir dir;
  auto target = dir.Path() / "new" / "cfg" / "secret.json";
  ASSERT_TRUE(WriteFileAtomic(target, "{}", ".secret-", ".json"));
  for (const auto& p : {target, target.parent_path(), target.parent_path().parent_path()}) {
    SCOPED_TRACE(p.string());
    auto owner_only = IsOwnerOnly(p);
    ASSERT_TRUE(owner_only) << owner_only.error().Message();
    EXPECT_TRUE(*owner_only);
  }
  // A file made by other means is not owner-only, so the check can tell.
  auto plain = dir.Path() / "plain.txt";
  std::ofstream(plain) << "x";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto plain_only = IsOwnerOnly(plain);
  ASSERT_TRUE(plain_only) << plain_only.error().Message();
  EXPECT_FALSE(*plain_only);
  // Replacing the file keeps it protected.
  ASSERT_TRUE(WriteFileAtomic(target, "{\"a\":1}", ".secret-", ".json"));
  EXPECT_TRUE(IsOwnerOnly(target).value_or(false));
  EXPECT_EQ(ReadFile(target).value_or(""), "{\"a\":1}");
}

// A stamp tells versions apart without reading: the same file keeps its
// stamp, a replacement by rename gets a new one even with the same bytes,
// and a missing file has none.
TEST(FilesTest, StatFileTellsVersionsApart) {
  vexa::testing::ScratchDir dir;
  auto path = dir.Path() / "credentials.json";
  auto missing = StatFile(path);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->Exists);

  ASSERT_TRUE(WriteFileAtomic(path, "{}", ".t-", ".json"));
  auto first = StatFile(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Exists);
  EXPECT_EQ(first->Size, 2u);
  EXPECT_EQ(StatFile(path).value_or(FileStamp{}), *first);
  FileInfo info;
  ASSERT_TRUE(ReadRegularFile(path, 1024, &info));
  EXPECT_EQ(info.Stamp, *first);

  ASSERT_TRUE(WriteFileAtomic(path, "{}", ".t-", ".json"));
  auto second = StatFile(path);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  ASSERT_TRUE(RemoveFile(path));
  EXPECT_FALSE(StatFile(path).value_or(*first).Exists);
}

// Whatever sits where a stored file should be, the read ends at once: only a
// regular file within the limit is read; a FIFO (which a plain open would
// wait on forever) and a directory are refused, and so is a file over the
// limit, before its content is read.
TEST(FilesTest, ReadRegularFileRefusesWhatIsNotASmallRegularFile) {
  vexa::testing::ScratchDir dir;
  const std::uint64_t limit = 1024;
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir.Path() / name, std::ios::binary) << text;
    return dir.Path() / name;
  };
  auto at_limit = write("at-limit", std::string(limit, 'a'));
  auto over_limit = write("over-limit", std::string(limit + 1, 'a'));
  auto fifo = dir.Path() / "fifo";
  bool have_fifo = vexa::testing::MakeFIFO(fifo);
  auto link_to_file = dir.Path() / "link-to-file";
  auto link_to_fifo = dir.Path() / "link-to-fifo";
  bool have_links = vexa::testing::MakeSymlink(at_limit, link_to_file) &&
                    (!have_fifo || vexa::testing::MakeSymlink(fifo, link_to_fifo));
  fs::create_directory(dir.Path() / "directory");

  struct Case {
    const char* name;
    fs::path path;
    bool available;
    const Sentinel* want;  // nullptr: read whole
  };
  const Case cases[] = {
      {"regular file at the limit", at_limit, true, nullptr},
      {"symbolic link to it", link_to_file, have_links, nullptr},
      {"one byte over the limit", over_limit, true, &ErrTooLarge},
      {"FIFO", fifo, have_fifo, &ErrNotRegular},
      {"symbolic link to a FIFO", link_to_fifo, have_links && have_fifo, &ErrNotRegular},
      {"missing", dir.Path() / "missing", true, &ErrNotExist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.available) continue;
    auto r = ReadRegularFile(c.path, limit);
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, std::string(limit, 'a'));
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.path.filename().string()), std::string::npos)
          << r.error().Message();
    }
  }
  auto too_large = ReadRegularFile(over_limit, limit);
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().Message().find("larger than 1 KiB"), std::string::npos)
      << too_large.error().Message();
  // A directory cannot be read as a file on any OS (Windows refuses to open it).
  EXPECT_FALSE(ReadRegularFile(dir.Path() / "directory", limit));
}

}  // namespace
}  // namespace vexa::platform
