#include "mcp/internal/cli/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "shared/platform/files.h"
#include "testing/env_guard.h"
#include "testing/scratch_dir.h"

namespace vexa::mcp::cli {
namespace {

namespace fs = std::filesystem;

// Feeds `input` to readSecret and collects what it prints. `on_read` runs
// before every read, to look at the world while the line is being typed.
struct fakeTerminal {
  explicit fakeTerminal(std::string in) : Input(std::move(in)) {}

  std::string Input;
  size_t Pos = 0;
  std::string Printed;
  std::function<void()> OnRead = [] {};

  SecretIO IO() {
    return SecretIO{[this](char* buf, size_t size) -> Result<size_t> {
                      OnRead();
                      size_t n = std::min(size, Input.size() - Pos);
                      std::memcpy(buf, Input.data() + Pos, n);
                      Pos += n;
                      return n;
                    },
                    [this](std::string_view s) { Printed += s; }};
  }
};

void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::string readOr(const fs::path& p, std::string fallback) {
  auto r = platform::ReadFile(p);
  return r ? *r : fallback;
}

// Without stty on the search path the key is still read, with echo on, and
// nothing is said about echo.
TEST(ReadSecretTest, ReadsOneTrimmedLineWithoutStty) {
  vexa::testing::ScratchDir no_stty;
  vexa::testing::EnvGuard env;
  env.Set("PATH", no_stty.Path().string());
  struct Case {
    const char* name;
    std::string input;
    std::string want;
    size_t consumed;
  } cases[] = {
      {"blanks around the key", "  sk-live-123 \t\n", "sk-live-123", 16},
      {"carriage return", "sk-live-123\r\n", "sk-live-123", 13},
      {"line of blanks", "   \n", "", 4},
      {"end of input without a line break", "sk-live-123", "sk-live-123", 11},
      {"only the first line is taken", "first\nsecond\n", "first", 6},
      {"a line at the limit", std::string(kMaxSecretBytes, 'k') + "\n",
       std::string(kMaxSecretBytes, 'k'), kMaxSecretBytes + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTerminal term{c.input};
    auto got = readSecret("\nPaste your VEXA API key: ", term.IO());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(term.Printed, "\nPaste your VEXA API key: \n");
    EXPECT_EQ(term.Pos, c.consumed);
  }

  fakeTerminal closed{""};
  auto got = readSecret("key: ", closed.IO());
  EXPECT_FALSE(got);
  EXPECT_EQ(closed.Printed, "key: ");
}

// A runaway paste is refused as soon as it passes the limit, without reading
// the rest of it.
TEST(ReadSecretTest, LineOverTheLimitIsRefusedUnread) {
  for (std::string input :
       {std::string(kMaxSecretBytes + 1, 'k') + "\n", std::string(10 << 20, 'k')}) {
    SCOPED_TRACE(input.size());
    fakeTerminal term{input};
    auto got = readSecret("key: ", term.IO());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(errSecretTooLong)) << got.error().Message();
    EXPECT_EQ(term.Pos, kMaxSecretBytes + 1);
    EXPECT_EQ(term.Printed, "key: \n");
  }
}

TEST(ReadSecretTest, EchoIsOffWhileReadingAndRestoredToTheSavedState) {
  vexa::testing::ScratchDir bin;
  const fs::path calls = bin.Path() / "calls";
  vexa::testing::EnvGuard env;
  env.Set("PATH", bin.Path().string() + ":/usr/bin:/bin");
  struct Case {
    const char* name;
    std::string stty_body;
    std::string input;
    std::string calls_while_reading, calls_after;
  } cases[] = {
      {"echo switched off and back", "[ \"$1\" = -g ] && echo '  500:5:bf:8a3b:3:1c  '; exit 0",
       "key\n", "-g\n-echo\n", "-g\n-echo\n500:5:bf:8a3b:3:1c\n"},
      {"restored also when nothing was read", "[ \"$1\" = -g ] && echo saved; exit 0", "",
       "-g\n-echo\n", "-g\n-echo\nsaved\n"},
      {"saving the state fails", "exit 1", "key\n", "-g\n", "-g\n"},
      {"switching echo off fails", "[ \"$1\" = -g ] && echo saved && exit 0; exit 1", "key\n",
       "-g\n-echo\n", "-g\n-echo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls);
    writeScript(bin.Path() / "stty",
                "echo \"$*\" >> '" + calls.string() + "'\n" + c.stty_body + "\n");
    fakeTerminal term{c.input};
    std::string seen_while_reading = "<not read>";
    term.OnRead = [&] {
      if (seen_while_reading == "<not read>") seen_while_reading = readOr(calls, "");
    };
    auto got = readSecret("key: ", term.IO());
    EXPECT_EQ(got.has_value(), !c.input.empty());
    EXPECT_EQ(seen_while_reading, c.calls_while_reading);
    EXPECT_EQ(readOr(calls, ""), c.calls_after);
    // Nothing about echo reaches the user, whatever stty did.
    EXPECT_EQ(term.Printed, c.input.empty() ? "key: " : "key: \n");
  }
}

}  // namespace
}  // namespace vexa::mcp::cli
