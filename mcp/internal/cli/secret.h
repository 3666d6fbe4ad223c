// Reading a pasted secret (an API key) from the terminal with echo off.
//
// Echo is switched off through the platform's console layer and restored
// afterwards. Where that is not possible (input not a terminal, no stty on a
// POSIX system) the line is read with echo on, silently.
//
// Thread safety: reads standard input; one caller at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::mcp::cli {

// Where readSecret reads and writes.
struct SecretIO {
  // Reads at most `size` bytes; 0 means end of input.
  std::function<Result<size_t>(char* buf, size_t size)> Read;
  std::function<void(std::string_view)> Write;
};

// The longest line readSecret takes: far longer than any API key, short
// enough that a runaway paste is refused at once instead of read for minutes.
inline constexpr size_t kMaxSecretBytes = 4096;
// readSecret's failure for a line over its limit; the rest of it is not read.
inline constexpr Sentinel errSecretTooLong{"the pasted text is too long"};

// Prints `prompt`, reads one line of at most `max_bytes` (its line break
// aside) with echo off and returns it trimmed of white space. Text ending at
// end of input without a line break counts as a line; end of input or a read
// error before any byte is an error, and so is a longer line
// (errSecretTooLong).
Result<std::string> readSecret(std::string_view prompt, const SecretIO& io,
                               size_t max_bytes = kMaxSecretBytes);

}  // namespace vexa::mcp::cli
