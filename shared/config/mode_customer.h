// The table of modes this build accepts (validModes) and the check against
// it.
//
// Thread safety: constants and a pure function.
#pragma once

#include <array>
#include <string_view>

namespace vexa::config {

// A mode name, lower case.
using Mode = std::string;

inline constexpr std::array<std::string_view, 1> kValidModes = {"production"};

// True when `mode` is one of validModes.
bool knownMode(std::string_view mode);

}  // namespace vexa::config
