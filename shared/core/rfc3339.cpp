#include "shared/core/rfc3339.h"

#include <fmt/format.h>

namespace vexa {

// The calendar arithmetic of <chrono> needs neither the C library's gmtime
// (not thread-safe everywhere) nor its Windows variant.
std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string NowRFC3339() { return FormatRFC3339(std::chrono::system_clock::now()); }

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vexa
