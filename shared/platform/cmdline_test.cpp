#include "shared/platform/cmdline.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(line) << line.error().message();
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
  EXPECT_NE(percent.error().message().find("would expand the %"), std::string::npos) << percent.error().message();
  EXPECT_FALSE(BatchCommandLine(cmd, {}));
}

}  // namespace
}  // namespace vexa::platform
