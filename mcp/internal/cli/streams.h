// The streams a command prints to and reads typed input from: the process's
// standard streams when run from the command line, buffers in tests.
//
// Thread safety: a Streams value is used by one command on one thread; the
// standard streams behind Stdio() may be written from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::mcp::cli {

struct Streams {
  // Print text as given; a failed write is not reported (there is nowhere left to report it).
  std::function<void(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
  // Reads at most `size` bytes of input; 0 means end of input. Blocks until input comes.
  std::function<Result<size_t>(char* buf, size_t size)> Read;
  // The same, giving up with the context's error when `ctx` ends first; from a
  // terminal it returns once a whole line has been entered.
  std::function<Result<size_t>(const Context& ctx, char* buf, size_t size)> ReadUntilDone;
  // Whether the input is a terminal someone types at.
  std::function<bool()> InputIsTerminal;

  // The process's standard input, output and error.
  static Streams Stdio();
};

}  // namespace vexa::mcp::cli
