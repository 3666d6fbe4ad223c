// Small text helpers used across modules.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexa {

// A double-quoted, escaped form of `s`: quotes and backslashes escaped,
// control characters as \n, \t, \x1b and the like, bytes that are not valid
// UTF-8 as \xNN, printable characters unchanged.
std::string Quote(std::string_view s);

// `s` without ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);

// `s` without one full stop at its end, for quoting a sentence inside
// another that goes on after it ("...: {}. Serving anyway"); an ellipsis
// ("...") is kept whole.
std::string_view WithoutFullStop(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// True when `s` holds a byte below 0x20 or the byte 0x7f.
bool HasControlChars(std::string_view s);

// `s` to put in a line for the user: unchanged, or quoted (see Quote) when it
// holds control characters that could steer the terminal or split the line.
std::string Printable(std::string_view s);

// The value of the hexadecimal digit `c` (0-9, a-f or A-F), or -1 when `c` is none.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A size as people read it: "1 MiB", "4 KiB" for whole multiples, else "1000 bytes".
std::string SizeText(std::uint64_t bytes);

// The path named by UTF-8 text. Paths travel as UTF-8 strings; constructing a
// std::filesystem::path from a plain std::string would read it in the
// system's narrow encoding instead, which is not UTF-8 on Windows.
std::filesystem::path PathFromUTF8(std::string_view text);

}  // namespace vexa
