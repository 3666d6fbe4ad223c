#include "shared/auth/credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "testing/env_guard.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace vexa::auth {
namespace {

namespace fs = std::filesystem;
using vexa::config::Config;
using vexa::testing::Leftovers;
using vexa::testing::LogCapture;
using vexa::testing::ScratchDir;

Config configAt(const fs::path& path) {
  Config cfg;
  cfg.CredentialsPath = path.string();
  return cfg;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file owner-only, as every writer of the real file leaves it.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, ec);
}

// "2025-01-02T03:04:05Z" as a time point.
std::chrono::system_clock::time_point parseStamp(const std::string& s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &sec);
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(sec);
}

TEST(CredentialsEncode, ExactBytes) {
  struct Case {
    const char* name;
    Credentials creds;
    const char* want;
  };
  const Case cases[] = {
      {"every field, table order",
       {"oauth", "k", "at", "rt", 1700000000, "https://api.example", "ann@example.com", "2025-01-02T03:04:05Z"},
       "{\n"
       "  \"method\": \"oauth\",\n"
       "  \"apiKey\": \"k\",\n"
       "  \"accessToken\": \"at\",\n"
       "  \"refreshToken\": \"rt\",\n"
       "  \"expiresAt\": 1700000000,\n"
       "  \"apiUrl\": \"https://api.example\",\n"
       "  \"account\": \"ann@example.com\",\n"
       "  \"savedAt\": \"2025-01-02T03:04:05Z\"\n"
       "}\n"},
      {"zero expiry and empty account left out",
       {"oauth", "", "at", "rt", 0, "https://api.example", "", ""},
       "{\n"
       "  \"method\": \"oauth\",\n"
       "  \"accessToken\": \"at\",\n"
       "  \"refreshToken\": \"rt\",\n"
       "  \"apiUrl\": \"https://api.example\"\n"
       "}\n"},
      {"empty method still written", {}, "{\n  \"method\": \"\"\n}\n"},
      {"negative expiry is written", {"oauth", "", "", "", -5, "", "", ""},
       "{\n  \"method\": \"oauth\",\n  \"expiresAt\": -5\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeCredentials(c.creds), c.want);
  }
}

// Paths travel as UTF-8 text; a configuration directory named outside ASCII
// (a user called José) must be the very one written, on every OS.
TEST(Credentials, NonAsciiConfigDirectoryIsUsedAsNamed) {
  ScratchDir dir;
  vexa::testing::EnvGuard env({"VEXA_MODE", "VEXA_API_URL", "VEXA_APP_URL", "VEXA_API_KEY"});
  auto named = dir.Path() / fs::path(u8"Jos\u00e9 \u2713");
  auto text = named.u8string();
  env.Set("VEXA_CONFIG_DIR", std::string(text.begin(), text.end()));
  auto cfg = vexa::config::Load("ua");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(WriteCredentials(*cfg, Credentials{"api_key", "key-1", "", "", 0, "https://api.example", "", ""}));
  EXPECT_TRUE(fs::exists(named / "credentials.json"));
  auto back = ReadCredentials(*cfg);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->APIKey, "key-1");
}

TEST(Credentials, WriteThenReadRoundTrips) {
  ScratchDir dir;
  // The configuration directory does not exist yet, nor its parent.
  auto path = dir.Path() / "a" / "b" / "credentials.json";
  auto cfg = configAt(path);
  Credentials in{"oauth", "", "access-token", "refresh-token", 1700000000, "https://api.example", "ann", ""};
  LogCapture logs;

  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(WriteCredentials(cfg, in));
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(in.SavedAt, "") << "the caller's record must not be stamped";

  auto out = ReadCredentials(cfg);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::regex_match(out->SavedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << out->SavedAt;
  // The stamp is the write's own time, to the second.
  auto stamp = parseStamp(out->SavedAt);
  EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(stamp, after);

  Credentials want = in;
  want.SavedAt = out->SavedAt;
  EXPECT_EQ(*out, want);
  EXPECT_EQ(slurp(path), EncodeCredentials(want));
  EXPECT_EQ(logs.Lines().size(), 0u);

  auto dir_perms = fs::status(path.parent_path()).permissions() & fs::perms::all;
  auto parent_perms = fs::status(path.parent_path().parent_path()).permissions() & fs::perms::all;
  auto file_perms = fs::status(path).permissions() & fs::perms::all;
  EXPECT_EQ(dir_perms, fs::perms::owner_all);
  EXPECT_EQ(parent_perms, fs::perms::owner_all);
  EXPECT_EQ(file_perms, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Leftovers(path.parent_path(), ".credentials-").empty());
}

TEST(Credentials, WriteReplacesWholeFileAndTightensMode) {
  ScratchDir dir;
  auto path = dir.Path() / "credentials.json";
  spit(path, std::string(4096, 'x'));
  fs::permissions(path, fs::perms::all);
  auto cfg = configAt(path);

  ASSERT_TRUE(WriteCredentials(cfg, Credentials{"api_key", "key-123456789", "", "", 0, "", "", ""}));
  auto out = ReadCredentials(cfg);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->APIKey, "key-123456789");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Leftovers(dir.Path(), ".credentials-").empty());
}

// Temporary files a killed writer left (with whole tokens in them) are
// removed by the next write that holds the lock, and only those.
TEST(Credentials, WriteRemovesTemporaryFilesOfKilledWriters) {
  ScratchDir dir;
  auto path = dir.Path() / "credentials.json";
  auto cfg = configAt(path);
  const std::vector<std::string> stale = {".credentials-1234567890.json", ".credentials-7.json"};
  const std::vector<std::string> others = {".credentials-x1.json", ".credentials-.json",
                                           "credentials-1.json", ".playbook-12.enc", "notes.json"};
  auto plant = [&](const std::vector<std::string>& names) {
    for (const auto& name : names) spit(dir.Path() / name, R"({"apiKey":"SECRET"})");
  };
  plant(stale);
  plant(others);
  // Without the lock another writer may be at work: its file stays.
  ASSERT_TRUE(WriteCredentialsUnderLock(cfg, Credentials{"api_key", "k", "", "", 0, "", "", ""},
                                     platform::FileLock()));
  for (const auto& name : stale) EXPECT_TRUE(fs::exists(dir.Path() / name)) << name;

  ASSERT_TRUE(WriteCredentials(cfg, Credentials{"api_key", "k2", "", "", 0, "", "", ""}));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir.Path() / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.Path() / name)) << name;
  EXPECT_EQ(ReadCredentials(cfg)->APIKey, "k2");
}

TEST(Credentials, FailedRenameLeavesNothingBehind) {
  ScratchDir dir;
  // A non-empty directory where the file should go makes the rename fail.
  auto path = dir.Path() / "credentials.json";
  fs::create_directory(path);
  spit(path / "keep", "k");

  auto r = WriteCredentials(configAt(path), Credentials{"api_key", "key", "", "", 0, "", "", ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("credentials.json"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(Leftovers(dir.Path(), ".credentials-").empty());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(slurp(path / "keep"), "k");
}

TEST(Credentials, ReadToleratesEveryProblem) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    bool has_record;
    const char* warn;  // expected WARN text, or nullptr for silence
  };
  const Case cases[] = {
      {"no file", nullptr, false, nullptr},
      {"null", "null", true, nullptr},
      {"empty object", "{}", true, nullptr},
      {"unknown keys and any order", R"({"x":1,"apiKey":"k","method":"api_key"})", true, nullptr},
      {"malformed", "{\"method\": ", false, "are not valid JSON"},
      {"empty file", "", false, "are not valid JSON"},
      {"trailing garbage", "{} {}", false, "are not valid JSON"},
      {"array", "[]", false, "are not valid JSON"},
      {"expiry as text", R"({"expiresAt":"1"})", false, "are not valid JSON"},
      {"expiry with a fraction", R"({"expiresAt":1.5})", false, "are not valid JSON"},
      {"method as number", R"({"method":1})", false, "are not valid JSON"},
      // The reader's message quotes where it stopped; a key must not leak into the log that way.
      {"truncated inside a key", R"({"method":"api_key","apiKey":"SECRET-0123456789)", false,
       "are not valid JSON"},
      // The quote's own end marker inside the key: where the quote ends cannot be told.
      {"truncated inside a key holding the quote's end",
       R"({"method":"api_key","apiKey":"PART1'; SECRET-0123456789)", false, "are not valid JSON"},
      {"key not valid UTF-8", "{\"apiKey\":\"SECRET-0123456789\xff\"}", false,
       "are not valid JSON"},
      {"expiry holding a secret", R"({"expiresAt":"SECRET-0123456789"})", false,
       "are not valid JSON"},
      {"line break inside a key", "{\"apiKey\":\"SECRET-0123456789\n\"}", false,
       "are not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto path = dir.Path() / "credentials.json";
    if (c.content != nullptr) spit(path, c.content);
    LogCapture logs;

    auto out = ReadCredentials(configAt(path));
    EXPECT_EQ(out.has_value(), c.has_record);
    auto lines = logs.Lines();
    if (c.warn == nullptr) {
      EXPECT_TRUE(lines.empty()) << logs.Text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << logs.Text();
      EXPECT_NE(lines[0].find(" WARN Credentials at " + path.string() + " " + c.warn + ": "), std::string::npos)
          << lines[0];
      EXPECT_EQ(lines[0].find("SECRET-0123456789"), std::string::npos) << lines[0];
      // The file is left as it was.
      EXPECT_EQ(slurp(path), c.content);
    }
  }
}

// What cannot be a credentials file is refused quickly, with the warning for
// an unreadable or an invalid file: one too large to be ours before it is
// read, one nested deeply before its whole tree is built.
TEST(Credentials, ReadRefusesWhatCannotBeOurs) {
  ScratchDir dir;
  auto path = dir.Path() / "credentials.json";
  struct Case {
    const char* name;
    std::string content;
    std::string warn;
  } cases[] = {
      {"over 1 MiB",
       R"({"method":"api_key","apiKey":"k","pad":")" + std::string(kMaxCredentialsBytes, 'x') +
           "\"}",
       "Could not read credentials at " + path.string() + ": read " + path.string() +
           ": larger than 1 MiB"},
      {"nested deeply", std::string(kMaxCredentialsBytes, '['),
       "Credentials at " + path.string() + " are not valid JSON: nested more than 16 levels deep"},
      {"nested deeply inside an unknown key",
       R"({"method":"api_key","apiKey":"k","x":)" + std::string(40, '['),
       "Credentials at " + path.string() + " are not valid JSON: nested more than 16 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path, c.content);
    LogCapture logs;
    EXPECT_FALSE(ReadCredentials(configAt(path)).has_value());
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u) << logs.Text();
    EXPECT_NE(lines[0].find(" WARN " + c.warn), std::string::npos) << lines[0];
  }
  // A record with a shallow unknown member is still read.
  spit(path, R"({"method":"api_key","apiKey":"k","x":[[{"y":[1]}]]})");
  EXPECT_TRUE(ReadCredentials(configAt(path)).has_value());
}

// A file others can read gives its secrets away: it is made owner-only the
// first time it is read, with one warning, and read as usual.
TEST(Credentials, FileOthersCanReadIsMadePrivate) {
  ScratchDir dir;
  auto path = dir.Path() / "credentials.json";
  spit(path, R"({"method":"api_key","apiKey":"k"})");
  fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto out = ReadCredentials(configAt(path));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->APIKey, "k");
  }
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u) << logs.Text();
  EXPECT_NE(lines[0].find(" WARN Credentials at " + path.string() +
                          " could be read by other users; they are now private to you"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Credentials, ReadDecodesFields) {
  ScratchDir dir;
  auto path = dir.Path() / "credentials.json";
  spit(path, R"({"savedAt":"s","account":"a","apiUrl":"u","expiresAt":-3,"refreshToken":"r",
                 "accessToken":"t","apiKey":"k","method":"oauth","accessToken2":null,"account":"b"})");
  auto out = ReadCredentials(configAt(path));
  ASSERT_TRUE(out.has_value());
  // Duplicate keys: the later one wins, as most JSON readers do.
  EXPECT_EQ(*out, (Credentials{"oauth", "k", "t", "r", -3, "u", "b", "s"}));
}

TEST(Credentials, UnreadableFileWarnsAndGivesNothing) {
  ScratchDir dir;
  // Reading a directory fails with an error other than "does not exist".
  auto path = dir.Path() / "credentials.json";
  fs::create_directory(path);
  LogCapture logs;
  EXPECT_FALSE(ReadCredentials(configAt(path)).has_value());
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN Could not read credentials at " + path.string() + ": "), std::string::npos)
      << lines[0];
}

// A running server looks at the file's stamp instead of reading it: any
// write (even of the same record) or removal shows, nothing else does.
TEST(Credentials, ChangedTellsAWriteOrRemovalWithoutReading) {
  ScratchDir dir;
  auto cfg = configAt(dir.Path() / "credentials.json");
  CredentialsFileState state;
  EXPECT_FALSE(ReadCredentials(cfg, &state).has_value());
  EXPECT_TRUE(state.Missing);
  EXPECT_FALSE(CredentialsChanged(cfg, state.Stamp));

  const Credentials record{"api_key", "k", "", "", 0, "", "", ""};
  ASSERT_TRUE(WriteCredentials(cfg, record));
  EXPECT_TRUE(CredentialsChanged(cfg, state.Stamp));
  ASSERT_TRUE(ReadCredentials(cfg, &state).has_value());
  EXPECT_FALSE(state.Missing);
  EXPECT_FALSE(CredentialsChanged(cfg, state.Stamp));

  ASSERT_TRUE(WriteCredentials(cfg, record));
  EXPECT_TRUE(CredentialsChanged(cfg, state.Stamp));
  ASSERT_TRUE(ReadCredentials(cfg, &state).has_value());
  ASSERT_TRUE(ClearCredentials(cfg));
  EXPECT_TRUE(CredentialsChanged(cfg, state.Stamp));
}

TEST(Credentials, Clear) {
  ScratchDir dir;
  auto path = dir.Path() / "credentials.json";
  auto cfg = configAt(path);

  auto none = ClearCredentials(cfg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  spit(path, "{}");
  auto removed = ClearCredentials(cfg);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(dir.Path()));

  // Something that cannot be removed as a file is an error, not "nothing there".
  fs::create_directory(path);
  spit(path / "x", "x");
  auto failed = ClearCredentials(cfg);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace vexa::auth
