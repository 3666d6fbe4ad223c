#include "mcp/internal/playbook/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "mcp/internal/playbook/crypt.h"
#include "shared/crypto/crypto.h"
#include "shared/platform/files.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"
#include "testing/special_files.h"

namespace vexa::mcp::playbook {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vexa::testing::Leftovers;

const MachineFacts kHere{"studio-01", "/home/ada", 1000};

std::string slurp(const fs::path& p) {
  auto r = platform::ReadFile(p);
  return r ? *r : std::string("<unreadable>");
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class CacheTest : public ::testing::Test {
 protected:
  vexa::testing::ScratchDir scratch_;
  fs::path dir_ = scratch_.Path() / "config" / "vexa";
  fs::path path_ = dir_ / "playbook.enc";
};

TEST_F(CacheTest, WriteThenReadRoundTripsAndLaysOutTheEnvelope) {
  const std::string content = "# Rules\nUse scenes before shots. — ✓ …\n";
  ASSERT_TRUE(writeCache(path_, "2026.09.1", content, kHere));

  // The missing configuration directory is created owner-only, the file is owner-only.
  EXPECT_EQ(modeOf(dir_), fs::perms::owner_all);
  EXPECT_EQ(modeOf(path_), fs::perms::owner_read | fs::perms::owner_write);

  std::string text = slurp(path_);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, ::testing::StartsWith(
                        "{\n  \"format\": 1,\n  \"version\": \"2026.09.1\",\n  \"nonce\": \""));
  // Members appear in this order, one per line.
  std::regex layout(
      "\\{\n  \"format\": 1,\n  \"version\": \"2026\\.09\\.1\",\n  \"nonce\": "
      "\"[A-Za-z0-9+/=]+\",\n"
      "  \"ciphertext\": \"[A-Za-z0-9+/=]+\",\n"
      "  \"savedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n\\}\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  // The playbook text itself is not in the file.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Rules")));

  auto doc = nlohmann::json::parse(text);
  auto nonce = crypto::Base64Decode(doc["nonce"].get<std::string>());
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 12u);

  auto cached = readCache(path_, kHere);
  EXPECT_EQ(cached.Version, "2026.09.1");
  EXPECT_EQ(cached.Content, content);
  EXPECT_EQ(cachedVersion(path_), "2026.09.1");
  EXPECT_TRUE(Leftovers(dir_, ".playbook-").empty());
}

TEST_F(CacheTest, TwoWritesOfTheSamePlaybookUseFreshNonces) {
  ASSERT_TRUE(writeCache(path_, "v1", "same text", kHere));
  auto first = nlohmann::json::parse(slurp(path_));
  ASSERT_TRUE(writeCache(path_, "v1", "same text", kHere));
  auto second = nlohmann::json::parse(slurp(path_));
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["ciphertext"], second["ciphertext"]);
  EXPECT_EQ(readCache(path_, kHere).Content, "same text");
}

TEST_F(CacheTest, MissingFileReadsAsNoCacheSilently) {
  vexa::testing::LogCapture logs;
  auto cached = readCache(path_, kHere);
  EXPECT_EQ(cached.Version, "");
  EXPECT_EQ(cached.Content, "");
  EXPECT_EQ(cachedVersion(path_), "");
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
}

// Every kind of unusable file reads as no cache, names its reason in the
// debug log and is deleted.
TEST_F(CacheTest, UnusableFilesAreDiscarded) {
  ASSERT_TRUE(writeCache(path_, "v7", "the rules", kHere));
  const std::string good = slurp(path_);
  auto edit = [&](const char* member, nlohmann::json value) {
    auto doc = nlohmann::ordered_json::parse(good);
    doc[member] = std::move(value);
    return doc.dump(2) + "\n";
  };
  const std::string decrypt_failed = "could not be decrypted; discarding and refetching";
  struct Case {
    const char* name;
    std::string file;
    MachineFacts reader;
    std::string debug_line;
  } cases[] = {
      {"format 2", edit("format", 2), kHere, "is format 2, we write 1; discarding"},
      {"format missing", edit("format", nullptr), kHere, "is format 0, we write 1; discarding"},
      {"not JSON", "this is not json\n", kHere, "is not valid JSON; discarding"},
      {"truncated JSON", good.substr(0, good.size() / 2), kHere, "is not valid JSON; discarding"},
      {"format of the wrong type", edit("format", "1"), kHere, "is not valid JSON; discarding"},
      // Building the tree of a deeply nested file costs seconds; no envelope nests at all.
      {"nested deeply", std::string(1 << 20, '['), kHere, "is not valid JSON; discarding"},
      {"nonce not base64", edit("nonce", "!!not base64!!"), kHere,
       "is not valid base64; discarding"},
      {"ciphertext not base64", edit("ciphertext", "abc"), kHere,
       "is not valid base64; discarding"},
      {"8-byte nonce", edit("nonce", crypto::Base64Encode("12345678")), kHere, decrypt_failed},
      {"version edited", edit("version", "v8"), kHere, decrypt_failed},
      {"copied to another host", good, MachineFacts{"studio-02", "/home/ada", 1000},
       decrypt_failed},
      {"copied to another user's home", good, MachineFacts{"studio-01", "/home/bob", 1000},
       decrypt_failed},
      {"copied to another user id", good, MachineFacts{"studio-01", "/home/ada", 1001},
       decrypt_failed},
      {"host name unknown", good, MachineFacts{std::nullopt, "/home/ada", 1000}, decrypt_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path_, c.file);
    vexa::testing::LogCapture logs;
    auto cached = readCache(path_, c.reader);
    EXPECT_EQ(cached.Version, "");
    EXPECT_EQ(cached.Content, "");
    EXPECT_FALSE(fs::exists(path_));
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u) << logs.Text();
    EXPECT_THAT(lines[0],
                HasSubstr("DEBUG Playbook cache at " + path_.string() + " " + c.debug_line));
  }
}

TEST_F(CacheTest, CachedVersionDoesNotDecryptButDropsBadEnvelopes) {
  // Another machine's cache still reports its version: the check is only
  // whether a rewrite is needed, and reading it later discards it.
  ASSERT_TRUE(writeCache(path_, "v3", "text", MachineFacts{"elsewhere", "/home/x", 5}));
  EXPECT_EQ(cachedVersion(path_), "v3");
  EXPECT_TRUE(fs::exists(path_));

  spit(path_, "{\"format\": 2, \"version\": \"v3\"}");
  EXPECT_EQ(cachedVersion(path_), "");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CacheTest, UnreadableFileIsWarnedAboutAndLeftInPlace) {
  // A directory where the file should be cannot be read as a file.
  fs::create_directories(path_);
  vexa::testing::LogCapture logs;
  auto cached = readCache(path_, kHere);
  EXPECT_EQ(cached.Content, "");
  EXPECT_TRUE(fs::is_directory(path_));
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u) << logs.Text();
  EXPECT_THAT(lines[0],
              HasSubstr("WARN Could not read the playbook cache at " + path_.string() + ": "));
}

// A file too large to be ours, or a FIFO in the cache's place, is refused
// before it is read (a FIFO would otherwise stall start-up for good), with
// the warning for an unreadable cache; it is left for the next write to replace.
TEST_F(CacheTest, OversizeFileOrFIFOIsRefusedUnread) {
  fs::create_directories(dir_);
  fs::path fifo = scratch_.Path() / "fifo";
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::string why;
  } cases[] = {
      {"over 4 MiB",
       [&] {
         spit(path_, std::string(kMaxCacheBytes + 1, ' '));
         return true;
       },
       "larger than 4 MiB"},
      {"FIFO", [&] { return vexa::testing::MakeFIFO(path_); }, "not a regular file"},
      {"symbolic link to a FIFO",
       [&] { return vexa::testing::MakeFIFO(fifo) && vexa::testing::MakeSymlink(fifo, path_); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(fifo);
    if (!c.make()) continue;  // no FIFOs or links here
    vexa::testing::LogCapture logs;
    EXPECT_EQ(readCache(path_, kHere).Content, "");
    EXPECT_EQ(cachedVersion(path_), "");
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 2u) << logs.Text();
    EXPECT_THAT(lines[0],
                HasSubstr("WARN Could not read the playbook cache at " + path_.string() + ": "));
    EXPECT_THAT(lines[0], HasSubstr(c.why));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_)));
    // The next write replaces whatever was there.
    ASSERT_TRUE(writeCache(path_, "v1", "text", kHere));
    EXPECT_EQ(readCache(path_, kHere).Content, "text");
  }
}

TEST_F(CacheTest, FailedWriteLeavesNoTemporaryFileAndThePreviousCache) {
  // The rename fails because the target is a directory.
  fs::create_directories(path_);
  spit(path_ / "keep", "previous");
  auto written = writeCache(path_, "v2", "new text", kHere);
  EXPECT_FALSE(written);
  EXPECT_EQ(slurp(path_ / "keep"), "previous");
  EXPECT_TRUE(Leftovers(dir_, ".playbook-").empty());

  // A write that fails before anything reaches the disk leaves a previous
  // cache untouched. A version that is not UTF-8 cannot go into JSON.
  fs::path other = scratch_.Path() / "playbook.enc";
  ASSERT_TRUE(writeCache(other, "v1", "old text", kHere));
  const std::string before = slurp(other);
  EXPECT_FALSE(writeCache(other, "v\xff", "new text", kHere));
  EXPECT_EQ(slurp(other), before);
  EXPECT_TRUE(Leftovers(scratch_.Path(), ".playbook-").empty());
  EXPECT_EQ(readCache(other, kHere).Content, "old text");
}

TEST(MachineSaltTest, FactsAreFramedSoNoTwoMachinesShareASalt) {
  struct Case {
    const char* name;
    MachineFacts facts;
  } cases[] = {
      {"base", {"ab", "c", 1}},
      // Without length prefixes these two would hash the same bytes.
      {"moved byte", {"a", "bc", 1}},
      {"uid", {"ab", "c", 11}},
      {"no uid", {"ab", "c", -1}},
      {"unknown host", {std::nullopt, "c", 1}},
      {"unknown home", {"ab", std::nullopt, 1}},
  };
  std::vector<std::string> salts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto salt = machineSalt(c.facts);
    ASSERT_TRUE(salt);
    EXPECT_EQ(salt->size(), 32u);
    for (const auto& s : salts) EXPECT_NE(*salt, s);
    salts.push_back(*salt);
  }
  // The same facts always give the same salt and key, so a cache survives restarts.
  EXPECT_EQ(*machineSalt(cases[0].facts), salts[0]);
  EXPECT_EQ(*deriveKey(cases[0].facts), *deriveKey(cases[0].facts));
  EXPECT_NE(*deriveKey(cases[0].facts), *deriveKey(cases[1].facts));
}

TEST(MachineSaltTest, CurrentMachineRoundTrips) {
  auto sealed = seal("text", "v1");
  ASSERT_TRUE(sealed);
  auto plain = open(sealed->Nonce, sealed->Ciphertext, "v1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "text");
  auto bad = open(sealed->Nonce.substr(0, 8), sealed->Ciphertext, "v1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "the cached playbook could not be decrypted");
}

}  // namespace
}  // namespace vexa::mcp::playbook
