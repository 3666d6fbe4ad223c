#include "mcp/internal/cli/cli.h"

#include <gtest/gtest.h>

#include "shared/auth/errors.h"
#include "testing/cli_runner.h"
#include "testing/env_guard.h"

namespace vexa::mcp::cli {
namespace {

using vexa::testing::CLIRunner;

TEST(Cli, HelpAndVersionWords) {
  CLIRunner cli;
  const std::string help = helpText();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--help"}, 0, help, ""},
      {{"version"}, 0, "0.1.0\n", ""},
      {{"-v"}, 0, "0.1.0\n", ""},
      {{"--version"}, 0, "0.1.0\n", ""},
      {{"HELP"}, 1, "", "Unknown command: HELP\n\n" + help},
      {{"-version"}, 1, "", "Unknown command: -version\n\n" + help},
      {{"--log-level", "debug"}, 1, "", "Unknown command: --log-level\n\n" + help},
      {{""}, 1, "", "Unknown command: \n\n" + help},
      {{"serve", "--help"}, 1, "", help},
      {{"status", "-h"}, 1, "", help},
      {{"logout", "--api-key"}, 1, "", "flag provided but not defined: -api-key\n" + help},
      {{"login", "--api-key", "false"}, 1, "", "Unexpected argument: false\n\n" + help},
      {{"status", "--mode"}, 1, "", "flag needs an argument: -mode\n" + help},
      {{"status", "--mode=staging"}, 1, "", "vexa-mcp: Unknown VEXA_MODE \"staging\". Valid modes: production.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = cli.Run(c.args);
    EXPECT_EQ(r.ExitCode, c.code);
    EXPECT_EQ(r.Out, c.out);
    EXPECT_EQ(r.Err, c.err);
  }
}

TEST(Cli, HelpTextIsExact) {
  const std::string help = helpText();
  EXPECT_EQ(help.rfind("vexa-mcp v0.1.0 \u2014 MCP server for VEXA AI Filmmaking\n\nUsage:\n", 0), 0u);
  EXPECT_NE(help.find("\nOptions (any subcommand; a flag beats the environment variable):\n"
                      "  --mode MODE          production                (VEXA_MODE)\n"
                      "  --api-url URL        Backend base URL          (VEXA_API_URL)\n"),
            std::string::npos);
  EXPECT_NE(help.find("\nEnvironment:\n  VEXA_MODE            Which VEXA to talk to: production.\n"
                      "  VEXA_API_URL         Backend base URL (default: from the mode).\n"),
            std::string::npos);
  EXPECT_NE(help.find("   Wired it up before signing in? Nothing is broken \u2014 run login and ask\n"
                      "   Claude again. You do not need to restart it.)\n"),
            std::string::npos);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 38);
  EXPECT_EQ(help.back(), '\n');
}

TEST(Cli, BadArgumentsNeverCrash) {
  CLIRunner cli;
  std::string huge(100000, 'x');
  std::string binary = "\xff\xfe\x80 bad \x01";
  for (const auto& args : std::vector<std::vector<std::string>>{{huge}, {binary}, {"--", "x"}, {"-"}}) {
    auto r = cli.Run(args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err.rfind("Unknown command: ", 0), 0u);
  }
}

class ParseFlagsTest : public ::testing::Test {
 protected:
  ParseFlagsTest() : env_({"VEXA_MODE", "VEXA_API_URL", "VEXA_APP_URL", "VEXA_CONFIG_DIR", "VEXA_LOG_LEVEL"}) {}
  testing::EnvGuard env_;
};

TEST_F(ParseFlagsTest, TextFlagsCopiedIntoEnvironment) {
  env_.Set("VEXA_API_URL", "http://from-env");
  auto r = parseFlags("status", {"-mode", "production", "--config-dir=/tmp/x", "--log-level", "debug",
                                 "--api-url=", "-app-url=https://one", "--app-url", "https://two"});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(platform::GetEnv("VEXA_MODE"), "production");
  EXPECT_EQ(platform::GetEnv("VEXA_CONFIG_DIR"), "/tmp/x");
  EXPECT_EQ(platform::GetEnv("VEXA_LOG_LEVEL"), "debug");
  EXPECT_EQ(platform::GetEnv("VEXA_API_URL"), "http://from-env");  // empty value leaves it alone
  EXPECT_EQ(platform::GetEnv("VEXA_APP_URL"), "https://two");      // the last of two wins
}

TEST_F(ParseFlagsTest, ApiKeyBoolean) {
  struct Case {
    std::vector<std::string> args;
    bool ok, want;
  } cases[] = {
      {{"--api-key"}, true, true},
      {{"-api-key"}, true, true},
      {{"--api-key=false"}, true, false},
      {{"--api-key=T"}, true, true},
      {{"--api-key=0"}, true, false},
      {{"--api-key=yes"}, false, false},
      {{"--api-key", "false"}, false, false},  // a leftover argument
      {{}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parseFlags("login", c.args);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(IsSilent(r.error()));
    }
  }
}

TEST_F(ParseFlagsTest, ParseFailuresAreSilent) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--api-key"},            // only login has it
           {"--mode"},               // missing value
           {"---mode=x"},            // bad syntax
           {"-h"}, {"-help"}, {"--help"}, {"--h"},
           {"extra"},
           {"--mode", "production", "extra"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = parseFlags("logout", args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsSilent(r.error()));
  }
  // Parsing stops after "--"; what follows is a leftover argument.
  auto r = parseFlags("status", {"--", "--mode=x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(platform::GetEnv("VEXA_MODE").has_value());
}

TEST(Report, RulesInOrder) {
  Error silent = errSilent;
  Error wrapped_silent = Wrapf(silent, "x{}", "");
  EXPECT_EQ(report(silent), 1);
  EXPECT_EQ(report(wrapped_silent), 1);
  Error cancelled = ErrCanceled;
  EXPECT_EQ(report(Wrapf(cancelled, "login: {}", cancelled)), 0);
  EXPECT_EQ(report(Error::New("boom")), 1);
  Error declined = auth::ErrLoginDeclined;
  EXPECT_EQ(report(Wrapf(declined, "login: {}", declined)), 1);
}

}  // namespace
}  // namespace vexa::mcp::cli
