// Time stamps in RFC 3339 form, UTC, to the whole second ("2025-01-02T03:04:05Z"),
// as the files this program writes record when they were saved, and in whole
// seconds since the Unix epoch, as stored credentials record when they expire.
//
// Thread safety: free functions without shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vexa {

// `t` in RFC 3339 form, UTC, the fraction of its second dropped.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// The current time in that form.
std::string NowRFC3339();

// The current time in whole seconds since the Unix epoch.
std::int64_t NowUnix();

}  // namespace vexa
