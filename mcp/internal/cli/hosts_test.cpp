#include "mcp/internal/cli/hosts.h"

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

TEST(HostsTest, GeminiListingIsReadLineByLine) {
  const std::string self = "/opt/vexa/bin/vexa-mcp";
  struct Case {
    const char* name;
    std::string listing;
    bool want;
  };
  const Case cases[] = {
      {"connected",
       "Configured MCP servers:\n\n\u2713 vexa: /opt/vexa/bin/vexa-mcp serve (stdio) - Connected\n",
       true},
      {"disabled in an untrusted folder",
       "Warning: MCP servers are configured but disabled because this folder is untrusted.\n\n"
       "Configured MCP servers:\n\n\u25cb vexa: /opt/vexa/bin/vexa-mcp serve (stdio) - Disabled\n",
       true},
      {"CRLF line ends", "\u2717 vexa: /opt/vexa/bin/vexa-mcp serve (stdio) - Disconnected\r\n",
       true},
      {"no servers", "No MCP servers configured.\n", false},
      {"another path", "\u2713 vexa: /usr/local/bin/vexa-mcp serve (stdio) - Connected\n", false},
      {"a longer path that starts with ours",
       "\u2713 vexa: /opt/vexa/bin/vexa-mcp-old serve (stdio) - Connected\n", false},
      {"other arguments", "\u2713 vexa: /opt/vexa/bin/vexa-mcp login (stdio) - Connected\n", false},
      {"another server's name ending in vexa",
       "\u2713 myvexa: /opt/vexa/bin/vexa-mcp serve (stdio) - Connected\n", false},
      {"several servers",
       "\u2713 files: npx files (stdio) - Connected\n\u2713 vexa: /opt/vexa/bin/vexa-mcp serve "
       "(stdio) - Connected\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geminiListsVexa(c.listing, self), c.want);
  }
}

TEST(HostsTest, CodexEntryMustNameOurPathAndServe) {
  const std::string self = "/opt/vexa/bin/vexa-mcp";
  const auto entry = [](const std::string& transport) {
    return R"({"name":"vexa","enabled":true,"transport":)" + transport +
           R"(,"startup_timeout_sec":null})";
  };
  struct Case {
    const char* name;
    std::string json;
    bool want;
  };
  const Case cases[] = {
      {"ours",
       entry(
           R"({"type":"stdio","command":"/opt/vexa/bin/vexa-mcp","args":["serve"],"env":null,"cwd":null})"),
       true},
      {"another path", entry(R"({"type":"stdio","command":"/usr/bin/vexa-mcp","args":["serve"]})"),
       false},
      {"other arguments",
       entry(R"({"type":"stdio","command":"/opt/vexa/bin/vexa-mcp","args":["serve","-v"]})"),
       false},
      {"no arguments", entry(R"({"type":"stdio","command":"/opt/vexa/bin/vexa-mcp"})"), false},
      {"an HTTP server", entry(R"({"type":"streamable_http","url":"http://127.0.0.1:1/mcp"})"),
       false},
      {"not JSON", "vexa\n  enabled: true\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codexHasVexa(c.json, self), c.want);
  }
}

// A stand-in host tool on an otherwise bare search path: it records each call's
// arguments and standard input, then runs the case's shell line for the check
// or the add command.
class standIn {
 public:
  standIn(const std::string& program, const std::string& on_check, const std::string& on_add) {
    calls_ = dir_.Path() / "calls";
    input_ = dir_.Path() / "stdin";
    std::ofstream script(dir_.Path() / program);
    script << "#!/bin/sh\n"
           << "echo \"$*\" >> '" << calls_.string() << "'\n"
           << "cat >> '" << input_.string() << "'\n"
           << "case \"$2\" in\n"
           << "  add) " << on_add << " ;;\n"
           << "  *) " << on_check << " ;;\n"
           << "esac\n";
    script.close();
    fs::permissions(dir_.Path() / program, fs::perms::owner_all);
    env_.Set("PATH", dir_.Path().string() + ":/usr/bin:/bin");
  }
  std::string Calls() const {
    auto r = platform::ReadFile(calls_);
    return r ? *r : "<no calls>";
  }
  // What every call read from its standard input, together.
  std::string Input() const { return platform::ReadFile(input_).value_or(""); }

 private:
  vexa::testing::ScratchDir dir_;
  vexa::testing::EnvGuard env_;
  fs::path calls_;
  fs::path input_;
};

TEST(RegisterWithClaudeTest, WithoutClaudeOnThePathOnlyTheHintIsPrinted) {
  vexa::testing::ScratchDir empty;
  vexa::testing::EnvGuard env;
  env.Set("PATH", empty.Path().string());
  std::string out;
  registerWithHost(
      Context::Background(), ClaudeCodeCLI(), [&](std::string_view s) { out += s; }, 5s);
  EXPECT_EQ(out,
            "\nClaude Code CLI ('claude') not found \u2014 when you have it, connect with:\n"
            "    claude mcp add vexa -s user -- vexa-mcp serve\n");
}

TEST(RegisterWithClaudeTest, OutcomesOfTheGetAndAddCommands) {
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
    standIn claude("claude", c.on_get, c.on_add);

    std::string out;
    ::testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    registerWithHost(
        Context::Background(), ClaudeCodeCLI(), [&](std::string_view s) { out += s; }, c.limit);
    auto took = std::chrono::steady_clock::now() - start;
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(claude.Calls(), c.want_calls);
    // Both commands get an empty standard input, never ours.
    EXPECT_EQ(claude.Input(), "");
    if (c.want_stderr.empty()) {
      // The get command's error output is discarded.
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, ::testing::HasSubstr(c.want_stderr));
    }
    EXPECT_LT(took, 10s);
  }
}

TEST(RegisterWithClaudeTest, CancellingTheCommandEndsTheRegistration) {
  standIn claude("claude", "exec sleep 30", "exec sleep 30");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  std::string out;
  auto start = std::chrono::steady_clock::now();
  registerWithHost(
      ctx, ClaudeCodeCLI(), [&](std::string_view s) { out += s; }, 30s);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(out,
              ::testing::StartsWith("\nCould not register with Claude Code (context canceled)"));
}

TEST(HostsTest, GeminiAndCodexOutcomes) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  const std::string self = exe->string();
  const std::string gemini_add = "mcp add -s user vexa " + self + " serve\n";
  const std::string codex_add = "mcp add vexa -- " + self + " serve\n";
  const std::string codex_json = R"({"name":"vexa","transport":{"type":"stdio","command":")" +
                                 self + R"(","args":["serve"]}})";
  struct Case {
    const char* name;
    HostCLI host;
    std::string on_check, on_add;
    std::string want_out, want_calls, want_stderr;
  } cases[] = {
      {"Gemini: registered with our path (listed on stderr)", GeminiCLI(),
       "echo 'Configured MCP servers:' >&2; echo '\u2713 vexa: " + self +
           " serve (stdio) - Connected' >&2",
       "exit 0", "\u2713 Gemini CLI already has 'vexa' \u2014 run /mcp to see it.\n", "mcp list\n",
       ""},
      {"Gemini: registered with another path, so added again", GeminiCLI(),
       "echo '\u2713 vexa: /old/vexa-mcp serve (stdio) - Connected'",
       "echo 'MCP server \"vexa\" updated in user settings.' >&2; exit 0",
       "\u2713 Connected to Gemini CLI (all projects) \u2014 run /mcp to see 'vexa'.\n",
       "mcp list\n" + gemini_add, ""},
      {"Gemini: add fails", GeminiCLI(), "echo 'No MCP servers configured.' >&2",
       "echo 'Error: settings.json is not writable' >&2; exit 1",
       "\nCould not register with Gemini CLI (exit status 1) \u2014 run it by hand:\n    gemini " +
           gemini_add,
       "mcp list\n" + gemini_add, "Error: settings.json is not writable\n"},
      {"Codex: registered with our path", CodexCLI(), "echo '" + codex_json + "'", "exit 0",
       "\u2713 Codex CLI already has 'vexa' \u2014 run /mcp to see it.\n", "mcp get vexa --json\n",
       ""},
      {"Codex: not registered", CodexCLI(),
       "echo \"Error: No MCP server named 'vexa' found.\" >&2; exit 1",
       "echo \"Added global MCP server 'vexa'.\"; exit 0",
       "\u2713 Connected to Codex CLI (all projects) \u2014 run /mcp to see 'vexa'.\n",
       "mcp get vexa --json\n" + codex_add, ""},
      {"Codex: the check prints something else", CodexCLI(), "echo 'vexa'; exit 0", "exit 0",
       "\u2713 Connected to Codex CLI (all projects) \u2014 run /mcp to see 'vexa'.\n",
       "mcp get vexa --json\n" + codex_add, ""},
      {"Codex: add fails without a word", CodexCLI(), "exit 1", "exit 2",
       "\nCould not register with Codex CLI (exit status 2) \u2014 run it by hand:\n    codex " +
           codex_add,
       "mcp get vexa --json\n" + codex_add, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standIn tool(c.host.Program, c.on_check, c.on_add);
    std::string out;
    ::testing::internal::CaptureStderr();
    registerWithHost(
        Context::Background(), c.host, [&](std::string_view s) { out += s; }, 10s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(tool.Calls(), c.want_calls);
    // What the tool says on success stays out of the user's way.
    EXPECT_EQ(err, c.want_stderr);
  }
}

TEST(HostsTest, HostsNotOnThePathAreSkippedQuietlyButClaudeCodeGivesItsHint) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  standIn codex("codex", "exit 1", "exit 0");
  std::string out;
  registerWithHosts(
      Context::Background(), [&](std::string_view s) { out += s; }, 10s);
  EXPECT_EQ(out,
            "\nClaude Code CLI ('claude') not found \u2014 when you have it, connect with:\n"
            "    claude mcp add vexa -s user -- vexa-mcp serve\n"
            "\u2713 Connected to Codex CLI (all projects) \u2014 run /mcp to see 'vexa'.\n");
  EXPECT_EQ(codex.Calls(), "mcp get vexa --json\nmcp add vexa -- " + exe->string() + " serve\n");
}

// Gemini CLI and Codex CLI give the add a time limit of its own, so a check
// that runs out of time still leaves room to register.
TEST(HostsTest, ACheckThatRunsOutOfTimeStillLeavesTheAddItsTime) {
  for (const HostCLI& host : {GeminiCLI(), CodexCLI()}) {
    SCOPED_TRACE(host.Name);
    standIn tool(host.Program, "exec sleep 30", "exit 0");
    std::string out;
    auto start = std::chrono::steady_clock::now();
    registerWithHost(
        Context::Background(), host, [&](std::string_view s) { out += s; }, 400ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(out, "\u2713 Connected to " + host.Name +
                       " (all projects) \u2014 run /mcp to see 'vexa'.\n");
    EXPECT_NE(tool.Calls().find("mcp add"), std::string::npos) << tool.Calls();
  }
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
  auto capture = [](std::string& out) { return [&out](std::string_view s) { out += s; }; };

  std::string first;
  registerWithHost(Context::Background(), ClaudeCodeCLI(), capture(first), kHostTimeout);
  EXPECT_EQ(first,
            "\u2713 Connected to Claude Code (all projects) \u2014 run /mcp to see 'vexa'.\n");

  // Claude Code itself now lists the server for the user, with our absolute path.
  platform::ProcessOptions get;
  get.Argv = {claude->string(), "mcp", "get", "vexa"};
  get.In = platform::Stdio::kNull;
  get.Out = platform::Stdio::kPipe;
  get.Err = platform::Stdio::kPipe;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto shown = platform::RunProcess(ctx, get);
  cancel();
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->ExitCode, 0) << shown->Out << shown->Err;
  EXPECT_THAT(shown->Out, ::testing::HasSubstr(exe->string()));
  EXPECT_THAT(shown->Out, ::testing::HasSubstr("serve"));

  std::string second;
  registerWithHost(Context::Background(), ClaudeCodeCLI(), capture(second), kHostTimeout);
  EXPECT_EQ(second, "\u2713 Claude Code already has 'vexa' \u2014 run /mcp to see it.\n");
}

}  // namespace
}  // namespace vexa::mcp::cli
