// The `logout` command: removes the stored credentials file, if there is one.
//
// Runs on the calling thread.
#pragma once

#include "mcp/internal/cli/streams.h"
#include "mcp/internal/config/config.h"
#include "shared/core/error.h"

namespace vexa::mcp::cli {

Result<void> runLogout(const config::Config& cfg, const Streams& streams);

}  // namespace vexa::mcp::cli
