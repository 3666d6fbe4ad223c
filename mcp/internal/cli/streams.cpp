#include "mcp/internal/cli/streams.h"

#include "shared/platform/stdio.h"

namespace vexa::mcp::cli {

Streams Streams::Stdio() {
  Streams s;
  s.out = [](std::string_view text) { (void)platform::WriteStdout(text); };
  s.err = [](std::string_view text) { (void)platform::WriteStderr(text); };
  s.read = [](char* buf, size_t size) { return platform::ReadStdin(buf, size); };
  s.read_until_done = [](const Context& ctx, char* buf, size_t size) {
    return platform::ReadStdin(ctx, buf, size);
  };
  s.input_is_terminal = [] { return platform::StdinIsTerminal(); };
  return s;
}

}  // namespace vexa::mcp::cli
