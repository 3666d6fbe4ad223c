#include "mcp/internal/cli/streams.h"

#include "shared/platform/stdio.h"

namespace vexa::mcp::cli {

Streams Streams::Stdio() {
  Streams s;
  s.Out = [](std::string_view text) { (void)platform::WriteStdout(text); };
  s.Err = [](std::string_view text) { (void)platform::WriteStderr(text); };
  s.Read = [](char* buf, size_t size) { return platform::ReadStdin(buf, size); };
  s.ReadUntilDone = [](const Context& ctx, char* buf, size_t size) {
    return platform::ReadStdin(ctx, buf, size);
  };
  s.InputIsTerminal = [] { return platform::StdinIsTerminal(); };
  return s;
}

}  // namespace vexa::mcp::cli
