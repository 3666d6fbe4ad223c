// Failed POSIX calls as errors, for the POSIX sources of the platform layer
// (win32_windows.h is the Windows sources' counterpart). The text says what
// was attempted and gives the system's words for the errno value; the error
// carries the value as its code (Error::code()), so callers can test it.
//
// Thread safety: pure functions.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "shared/core/error.h"

namespace vexa::platform {

// "<what>: <the system's text for err>".
inline Error osError(int err, std::string_view what) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, fmt::format("{}: {}", what, ec.message()));
}

// "<op> <path>: <the system's text for err>", for a call on one file.
inline Error osError(int err, std::string_view op, const std::filesystem::path& path) {
  return osError(err, fmt::format("{} {}", op, path.string()));
}

}  // namespace vexa::platform
