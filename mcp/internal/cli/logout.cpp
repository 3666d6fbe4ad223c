#include "mcp/internal/cli/logout.h"

#include <fmt/format.h>

#include "shared/auth/credentials.h"

namespace vexa::mcp::cli {

Result<void> runLogout(const config::Config& cfg, const Streams& streams) {
  auto removed = auth::ClearCredentials(cfg);
  if (!removed) {
    return Fail(
        Wrapf(removed.error(), "could not remove {}: {}", cfg.CredentialsPath, removed.error()));
  }
  if (*removed) {
    streams.Out(fmt::format("\u2713 Removed {}\n", cfg.CredentialsPath));
  } else {
    streams.Out("No stored credentials to remove.\n");
  }
  return {};
}

}  // namespace vexa::mcp::cli
