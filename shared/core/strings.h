// Small text helpers used across modules.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// A double-quoted, escaped form of `s`, as Go's %q prints it: quotes and
// backslashes escaped, control characters as \n, \t, \x1b and the like, bytes
// that are not valid UTF-8 as \xNN, printable characters unchanged.
std::string Quote(std::string_view s);

// `s` without ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// True when `s` holds a byte below 0x20 or the byte 0x7f.
bool HasControlChars(std::string_view s);

}  // namespace vexa
