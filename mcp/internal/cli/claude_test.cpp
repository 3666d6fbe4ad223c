/*
 * Drives a whole registration against a generated shell script named claude, found through a
 * replaced PATH, so the lookup, process launch and time limit are real while the tool's answers
 * are scripted. In the outcome cases the script leaves its arguments and input in files beside it,
 * which show afterwards which commands ran and in what order. The last test talks to an installed
 * Claude Code and skips unless an environment variable asks for it.
 */
#include "mcp/internal/cli/claude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/platform/env.h"
#include "shared/platform/files.h"
#include "shared/platform/process.h"
#include "testing/env_guard.h"
#include "testing/scratch_dir.h"

namespace vexa::mcp::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be read becomes the fallback, so a script that never ran shows up as a plain
// mismatch in the comparison.
std::string readOr(const fs::path& p, std::string fallback) {
  auto r = platform::ReadFile(p);
  return r ? *r : fallback;
}

// A PATH holding one empty directory makes the lookup fail even on a machine that has Claude Code.
TEST(RegisterWithClaudeTest, WithoutClaudeOnThePathOnlyTheHintIsPrinted) {
  vexa::testing::ScratchDir empty;
  vexa::testing::EnvGuard env;
  env.Set("PATH", empty.path().string());
  std::string out;
  registerWithClaude(
      Context::Background(), [&](std::string_view s) { out += s; }, 5s);
  EXPECT_EQ(out,
            "\nClaude Code CLI ('claude') not found \u2014 when you have it, connect with:\n"
            "    claude mcp add vexa -s user -- vexa-mcp serve\n");
}

// A stand-in `claude` records each call's arguments and its standard input,
// then behaves as the case says.
TEST(RegisterWithClaudeTest, OutcomesOfTheGetAndAddCommands) {
  // The command being registered is the running executable, here the test binary, so the expected
  // texts are built from its path.
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(exe->is_absolute());
  const std::string self = exe->string();
  const std::string get_call = "mcp get vexa\n";
  const std::string add_call = "mcp add vexa -s user -- " + self + " serve\n";
  const std::string connected =
      "\u2713 Connected to Claude Code (all projects) \u2014 run /mcp to see 'vexa'.\n";
  auto could_not = [&](const std::string& why) {
    return "\nCould not register with Claude Code (" + why +
           ") \u2014 run it by hand:\n    claude mcp add vexa -s user -- " + self + " serve\n";
  };
  // want_calls is the exact log of launches: get_call alone asserts that add never got to run. In
  // the 400 ms case get sleeps until the shared limit is gone, so add fails at once with the
  // deadline error.
  struct Case {
    const char* name;
    std::string on_get, on_add;  // shell lines run for each command
    std::chrono::milliseconds limit;
    std::string want_out, want_calls, want_stderr;
  } cases[] = {
      {"already registered", "echo found; exit 0", "exit 0", 5s,
       "\u2713 Claude Code already has 'vexa' \u2014 run /mcp to see it.\n", get_call, ""},
      {"not registered, then added", "echo 'No MCP server named vexa' >&2; exit 1",
       "echo added; exit 0", 5s, connected, get_call + add_call, ""},
      {"add fails with its own message", "exit 1", "echo 'error: scope user is locked' >&2; exit 3",
       5s, could_not("exit status 3"), get_call + add_call, "error: scope user is locked"},
      {"get takes the whole limit, add fails at once", "exec sleep 30", "exit 0", 400ms,
       could_not("context deadline exceeded"), get_call, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::testing::ScratchDir bin;
    const fs::path calls = bin.path() / "calls";
    const fs::path input = bin.path() / "stdin";
    {
      // The inner scope closes the stream before the script is launched; Linux refuses to execute
      // a file that is still open for writing.
      std::ofstream script(bin.path() / "claude");
      // Calls look like "mcp get vexa", so $2 selects the case. The cat reads standard input to
      // its end, so inherited input would be recorded or would block the script.
      script << "#!/bin/sh\n"
             << "echo \"$*\" >> '" << calls.string() << "'\n"
             << "cat >> '" << input.string() << "'\n"
             << "case \"$2\" in\n"
             << "  get) " << c.on_get << " ;;\n"
             << "  add) " << c.on_add << " ;;\n"
             << "esac\n";
    }
    // A file made through ofstream has no execute permission, and without it the script could not
    // be launched.
    fs::permissions(bin.path() / "claude", fs::perms::owner_all);
    vexa::testing::EnvGuard env;
    // The scratch directory comes first so that the script wins over an installed claude; the
    // system directories stay because the script needs cat and sleep.
    env.Set("PATH", bin.path().string() + ":/usr/bin:/bin");

    std::string out;
    ::testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    registerWithClaude(
        Context::Background(), [&](std::string_view s) { out += s; }, c.limit);
    auto took = std::chrono::steady_clock::now() - start;
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(readOr(calls, "<no calls>"), c.want_calls);
    // Both commands get an empty standard input, never ours.
    EXPECT_EQ(readOr(input, ""), "");
    if (c.want_stderr.empty()) {
      // The get command's error output is discarded.
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, ::testing::HasSubstr(c.want_stderr));
    }
    // Well under the script's 30 s sleep, yet loose enough for a busy machine, so it shows that
    // the limit really ended the child.
    EXPECT_LT(took, 10s);
  }
}

// Both the limit and the sleep are 30 s, so only the cancel after 200 ms can end this within 10 s,
// and the message must name cancellation rather than a deadline.
TEST(RegisterWithClaudeTest, CancellingTheCommandEndsTheRegistration) {
  vexa::testing::ScratchDir bin;
  {
    std::ofstream script(bin.path() / "claude");
    // With exec the sleep replaces the shell, so ending the launched process leaves no sleeping
    // child behind.
    script << "#!/bin/sh\nexec sleep 30\n";
  }
  fs::permissions(bin.path() / "claude", fs::perms::owner_all);
  vexa::testing::EnvGuard env;
  env.Set("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds a reference to cancel, so it must be joined before this scope ends.
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  std::string out;
  auto start = std::chrono::steady_clock::now();
  registerWithClaude(
      ctx, [&](std::string_view s) { out += s; }, 30s);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(out,
              ::testing::StartsWith("\nCould not register with Claude Code (context canceled)"));
}

}  // namespace
}  // namespace vexa::mcp::cli

namespace vexa::mcp::cli {
namespace {

// Against the pinned, real Claude Code CLI. testing/claude-cli/run.sh runs
// this inside a loopback-only network namespace with a scratch HOME; run
// directly, it skips.
TEST(RealClaudeCliTest, RegistersThenFindsItselfRegistered) {
  if (!platform::GetEnv("VEXA_REAL_CLAUDE_TEST")) {
    GTEST_SKIP() << "run through testing/claude-cli/run.sh";
  }
  auto claude = platform::LookPath("claude");
  ASSERT_TRUE(claude);
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  // The returned callback refers to the string it was given, which must outlive the registration
  // call.
  auto capture = [](std::string& out) { return [&out](std::string_view s) { out += s; }; };

  std::string first;
  registerWithClaude(Context::Background(), capture(first), kClaudeTimeout);
  EXPECT_EQ(first,
            "\u2713 Connected to Claude Code (all projects) \u2014 run /mcp to see 'vexa'.\n");

  // Claude Code itself now lists the server for the user, with our absolute path.
  platform::ProcessOptions get;
  get.argv = {claude->string(), "mcp", "get", "vexa"};
  get.in = platform::Stdio::kNull;
  get.out = platform::Stdio::kPipe;
  get.err = platform::Stdio::kPipe;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto shown = platform::RunProcess(ctx, get);
  cancel();
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->exit_code, 0) << shown->out << shown->err;
  EXPECT_THAT(shown->out, ::testing::HasSubstr(exe->string()));
  EXPECT_THAT(shown->out, ::testing::HasSubstr("serve"));

  std::string second;
  // Depends on the first registration having changed the tool's stored settings, so the two calls
  // cannot be swapped.
  registerWithClaude(Context::Background(), capture(second), kClaudeTimeout);
  EXPECT_EQ(second, "\u2713 Claude Code already has 'vexa' \u2014 run /mcp to see it.\n");
}

}  // namespace
}  // namespace vexa::mcp::cli
