// The process's standard streams, unbuffered and in binary form.
//
// Thread safety: the functions may be called from any thread; writes from
// several threads at once may interleave.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::platform {

// Sets the standard streams up before anything is read or written: puts stdin
// and stdout in binary mode where the OS distinguishes it (and a console's
// code page to UTF-8), and enlarges the pipes behind them where the OS allows
// (best effort, Linux), so that large results leave in a few big writes.
void PrepareStdio();
// Reads at most `size` bytes from standard input; 0 means end of input.
Result<size_t> ReadStdin(char* buf, size_t size);
// The same, giving up with the context's error when `ctx` ends first. From a
// terminal it returns once a whole line has been entered.
Result<size_t> ReadStdin(const Context& ctx, char* buf, size_t size);
// Writes all of `data` to standard output / standard error, in as few system calls as the OS allows.
Result<void> WriteStdout(std::string_view data);
// Writes the parts one after another, as one gathered write where the OS has one.
Result<void> WriteStdoutParts(std::span<const std::string_view> parts);
Result<void> WriteStderr(std::string_view data);
// True when standard input is a terminal.
bool StdinIsTerminal();

}  // namespace vexa::platform
