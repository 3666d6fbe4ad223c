#include "shared/platform/cmdline.h"

#include <gtest/gtest.h>

#include "shared/platform/process.h"

namespace vexa::platform {
namespace {

TEST(CmdlineTest, WindowsCommandLineFollowsTheCRuntimeRules) {
  EXPECT_EQ(WindowsCommandLine({"C:\\Program Files\\p.exe", "plain", "a b", "", "x\"y", "c:\\d\\", " t\\\\"}),
            R"("C:\Program Files\p.exe" plain "a b" "" "x\"y" c:\d\ " t\\\\")");
}

TEST(CmdlineTest, BatchFilesAreRecognisedByExtension) {
  EXPECT_TRUE(IsBatchFile("C:\\npm\\claude.cmd"));
  EXPECT_TRUE(IsBatchFile("C:\\npm\\CLAUDE.CMD"));
  EXPECT_TRUE(IsBatchFile("run.bat"));
  EXPECT_FALSE(IsBatchFile("C:\\npm\\claude.exe"));
  EXPECT_FALSE(IsBatchFile("C:\\x.cmd\\claude"));
  EXPECT_FALSE(IsBatchFile("claude"));
}

TEST(CmdlineTest, BatchArgumentsCannotBeReadAsCmdSyntax) {
  const std::string cmd = "C:\\Windows\\system32\\cmd.exe";
  const std::string head = "\"C:\\Windows\\system32\\cmd.exe\" /e:ON /v:OFF /d /c \"\"C:\\npm\\claude.cmd\"";
  struct Case {
    std::string name, arg, want;
  } cases[] = {
      {"plain words stay bare", "serve", " serve"},
      {"dashes stay bare", "--", " --"},
      {"operators are quoted", "C:\\Program Files\\A&B|C<D>E^F(G)\\vexa-mcp.exe",
       " \"C:\\Program Files\\A&B|C<D>E^F(G)\\vexa-mcp.exe\""},
      {"quotes are doubled", "say \"hi\"", " \"say \"\"hi\"\"\""},
      {"backslashes before a quote are doubled", "a\\\"b", " \"a\\\\\"\"b\""},
      {"a trailing backslash cannot escape the closing quote", "C:\\dir\\", " \"C:\\dir\\\\\""},
      {"empty", "", " \"\""},
      {"exclamation marks are quoted", "hey!", " \"hey!\""},
      {"non-ASCII stays bare", "caf\xc3\xa9", " caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = BatchCommandLine(cmd, {"C:\\npm\\claude.cmd", c.arg});
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, head + c.want + "\"");
  }
}

TEST(CmdlineTest, BatchRefusesWhatCmdCannotCarry) {
  const std::string cmd = "cmd.exe";
  EXPECT_FALSE(BatchCommandLine(cmd, {"C:\\npm\\claude.cmd", "two\nlines"}));
  EXPECT_FALSE(BatchCommandLine(cmd, {"C:\\npm\\claude.cmd", "cr\rhere"}));
  EXPECT_FALSE(BatchCommandLine(cmd, {"C:\\npm\\claude.cmd", std::string("nul\0x", 5)}));
  EXPECT_FALSE(BatchCommandLine(cmd, {"C:\\n\"pm\\claude.cmd", "serve"}));
  // No escape keeps %PATH% from being expanded on a cmd.exe command line.
  auto percent = BatchCommandLine(cmd, {"C:\\npm\\claude.cmd", "C:\\100%\\%PATH%\\vexa-mcp.exe"});
  ASSERT_FALSE(percent);
  EXPECT_NE(percent.error().Message().find("would expand the %"), std::string::npos) << percent.error().Message();
  EXPECT_FALSE(BatchCommandLine(cmd, {}));
}

TEST(CmdlineTest, ShellLinesQuoteTheWordsThatNeedIt) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string posix, cmd;
  } cases[] = {
      {"plain words stay bare",
       {"claude", "mcp", "add", "vexa", "-s", "user", "--", "/opt/vexa-1.0/bin/vexa_mcp", "serve"},
       "claude mcp add vexa -s user -- /opt/vexa-1.0/bin/vexa_mcp serve",
       "claude mcp add vexa -s user -- /opt/vexa-1.0/bin/vexa_mcp serve"},
      {"a blank",
       {"codex", "/home/ann/my tools/vexa-mcp"},
       "codex '/home/ann/my tools/vexa-mcp'",
       "codex \"/home/ann/my tools/vexa-mcp\""},
      {"a single quote", {"x", "it's"}, "x 'it'\\''s'", "x \"it's\""},
      {"a dollar sign", {"x", "$HOME/a"}, "x '$HOME/a'", "x $HOME/a"},
      {"a double quote", {"x", "say \"hi\""}, "x 'say \"hi\"'", "x \"say \"\"hi\"\"\""},
      {"cmd.exe's operators",
       {"x", "C:\\Program Files\\A&B (x64) ^c\\vexa-mcp.exe"},
       "x 'C:\\Program Files\\A&B (x64) ^c\\vexa-mcp.exe'",
       "x \"C:\\Program Files\\A&B (x64) ^c\\vexa-mcp.exe\""},
      {"empty", {"x", ""}, "x ''", "x \"\""},
      {"what a shell expands at the start of a word",
       {"x", "~/bin", "=ls", "#c"},
       "x '~/bin' '=ls' '#c'",
       "x \"~/bin\" \"=ls\" #c"},
      {"a percent sign is left as written", {"x", "100%"}, "x 100%", "x \"100%\""},
      {"non-ASCII", {"x", "caf\xc3\xa9"}, "x 'caf\xc3\xa9'", "x caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(POSIXShellCommandLine(c.argv), c.posix);
    EXPECT_EQ(CmdExeCommandLine(c.argv), c.cmd);
  }
}

// What a POSIX shell makes of the line is the proof: every word comes back
// as it was, whatever it holds.
TEST(CmdlineTest, POSIXShellLinesReadBackAsWritten) {
  const std::vector<std::string> words = {
      "a b",  "it's", "$HOME", "`id`", "$(id)", "\\",    "*",       "~",           "=x",      "!x",
      "a\nb", "",     "\"",    "\t",   "#x",    "{a,b}", "&;|<>()", "caf\xc3\xa9", "'\"'\"'", "%s"};
  std::string want;
  for (const auto& w : words) want += "[" + w + "]\n";
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), words.begin(), words.end());
  const std::string line = POSIXShellCommandLine(argv);
  int shells = 0;
  for (const char* shell : {"sh", "bash", "zsh"}) {
    auto path = LookPath(shell);
    if (!path) continue;
    SCOPED_TRACE(shell);
    ++shells;
    ProcessOptions opts;
    opts.Argv = {path->string(), "-c", line};
    opts.In = Stdio::kNull;
    opts.Out = opts.Err = Stdio::kPipe;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto r = RunProcess(ctx, opts);
    cancel();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ExitCode, 0) << r->Err;
    EXPECT_EQ(r->Out, want) << line;
  }
  if (shells == 0) GTEST_SKIP() << "no POSIX shell on the search path";
}

}  // namespace
}  // namespace vexa::platform
