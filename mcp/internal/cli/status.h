// The `status` command: shows the configuration, the stored credentials, how
// requests would be authenticated, the way they take (the proxy, and where
// certificates are trusted from), and whether the backend answers with its
// tool list.
//
// Runs on the calling thread.
#pragma once

#include "mcp/internal/cli/streams.h"
#include "mcp/internal/config/config.h"
#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::mcp::cli {

// Returns errSilent when not signed in or the backend cannot be reached,
// after saying so.
Result<void> runStatus(const Context& ctx, const config::Config& cfg, const Streams& streams);

}  // namespace vexa::mcp::cli
