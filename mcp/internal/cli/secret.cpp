#include "mcp/internal/cli/secret.h"

#include <optional>

#include "shared/core/strings.h"
#include "shared/platform/console.h"

namespace vexa::mcp::cli {

Result<std::string> readSecret(std::string_view prompt, const SecretIO& io, size_t max_bytes) {
  io.Write(prompt);
  std::function<void()> restore;
  if (auto echo_off = platform::DisableEcho()) restore = std::move(*echo_off);

  // One byte at a time, so nothing after the line is taken from standard
  // input; the limit keeps that to a few thousand reads.
  std::string line;
  std::optional<Error> failure;
  for (;;) {
    char c;
    auto n = io.Read(&c, 1);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    line += c;
    if (c == '\n') break;
    if (line.size() > max_bytes) {
      io.Write("\n");
      if (restore) restore();
      return Fail(errSecretTooLong);
    }
  }
  if (line.empty()) {
    if (restore) restore();
    return Fail(failure.value_or(Error::New("EOF")));
  }
  // The user's Enter was not echoed.
  io.Write("\n");
  std::string secret(TrimSpace(line));
  if (restore) restore();
  return secret;
}

}  // namespace vexa::mcp::cli
