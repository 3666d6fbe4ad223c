#include "shared/core/strings.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"staging", R"("staging")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("\x1b[0m\x7f", 5), R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TrimSpace, TrimsAsciiWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace("  \t DEBUG \r\n"), "DEBUG");
  EXPECT_EQ(TrimSpace(" \n\v\f "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

TEST(WithoutFullStop, DropsOneFinalFullStopOnly) {
  EXPECT_EQ(WithoutFullStop("Check VEXA_API_URL and your network."),
            "Check VEXA_API_URL and your network");
  EXPECT_EQ(WithoutFullStop("no full stop"), "no full stop");
  EXPECT_EQ(WithoutFullStop("Loading..."), "Loading...");
  EXPECT_EQ(WithoutFullStop("v1.2 ok"), "v1.2 ok");
  EXPECT_EQ(WithoutFullStop("."), "");
  EXPECT_EQ(WithoutFullStop(""), "");
}

// The digits and the characters on either side of each range.
TEST(HexDigitValue, DigitsInEitherCaseAndNothingElse) {
  const struct {
    char c;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
               {'F', 15}, {'/', -1}, {':', -1}, {'`', -1},  {'g', -1},
               {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {static_cast<char>(0xB0), -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(HexDigitValue(c.c), c.want);
  }
  static_assert(HexDigitValue('c') == 12, "usable in constant expressions");
}

}  // namespace
}  // namespace vexa
