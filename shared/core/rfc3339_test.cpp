#include "shared/core/rfc3339.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(RFC3339, FormatsUTCToTheSecond) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    system_clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {"epoch", system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {"leap day, fraction dropped",
       sys_days(year(2024) / February / 29) + hours(23) + minutes(59) + seconds(59) +
           milliseconds(999),
       "2024-02-29T23:59:59Z"},
      {"before the epoch", sys_days(year(1969) / December / 31) + hours(1) + milliseconds(500),
       "1969-12-31T01:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
  }
}

}  // namespace
}  // namespace vexa
