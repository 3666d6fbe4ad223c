#include "shared/log/log.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "shared/core/strings.h"
#include "testing/log_capture.h"

namespace {
// Counts how often the log formats it, to prove filtered lines cost nothing.
int g_formats = 0;
struct probe {};
}  // namespace

template <>
struct fmt::formatter<probe> : fmt::formatter<std::string_view> {
  auto format(probe, fmt::format_context& ctx) const {
    ++g_formats;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace vexa::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  LogTest() { SetPrefix("vexa-mcp"); }
  std::vector<std::string> Lines() { return capture_.Lines(); }
  void EmitAll() {
    Error("e{}", 1);
    Warn("w{}", 2);
    Info("i{}", 3);
    Debug("d{}", 4);
  }

  vexa::testing::LogCapture capture_{"info"};
};

TEST_F(LogTest, LineFormatWithAndWithoutTag) {
  auto tagged = WithTag(Context(), "0a1b2c3d");
  WarnCtx(tagged, "slow {}", Quote("x"));
  Info("plain");
  InfoCtx(WithTag(Context(), ""), "empty tag");
  InfoCtx(Context(), "no tag");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  std::regex tagged_re(R"(\[vexa-mcp\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN \[0a1b2c3d\] slow "x"\n)");
  EXPECT_TRUE(std::regex_match(lines[0], tagged_re)) << lines[0];
  std::regex plain_re(R"(\[vexa-mcp\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO plain\n)");
  EXPECT_TRUE(std::regex_match(lines[1], plain_re)) << lines[1];
  EXPECT_NE(lines[2].find("Z INFO empty tag\n"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("Z INFO no tag\n"), std::string::npos) << lines[3];

  // UTC: the hour printed is gmtime's, whatever the local zone.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  EXPECT_EQ(lines[1].substr(22, 2), fmt::format("{:%H}", fmt::gmtime(now))) << lines[1];
}

TEST_F(LogTest, Thresholds) {
  struct Case {
    std::string name;
    size_t want;
  } cases[] = {{"error", 1}, {"warn", 2}, {"info", 3}, {" DEBUG ", 4}, {"verbose", 3}, {"", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    Configure(c.name);
    EmitAll();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), c.want);
    EXPECT_NE(lines[0].find(" ERROR e1\n"), std::string::npos);
    if (c.want == 4) {
      EXPECT_NE(lines[3].find(" DEBUG d4\n"), std::string::npos);
    }
  }
}

TEST_F(LogTest, NoFormattingWorkBelowThreshold) {
  g_formats = 0;
  Configure("warn");
  Debug("{}", probe{});
  Info("{} {}", probe{}, probe{});
  EXPECT_EQ(g_formats, 0);
  EXPECT_TRUE(Lines().empty());
  Warn("{}", probe{});
  EXPECT_EQ(g_formats, 1);
}

TEST_F(LogTest, EmptyPrefixKeepsOldOne) {
  SetPrefix("");
  Info("x");
  SetPrefix("other");
  Info("y");
  SetPrefix("vexa-mcp");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[vexa-mcp] ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("[other] ", 0), 0u);
}

}  // namespace
}  // namespace vexa::log
