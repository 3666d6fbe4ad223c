// The `login` command: signs in through the browser (or, with --api-key or
// when no local listener can start, with a pasted API key), verifies the
// credentials against the backend, saves them and registers this program
// with the assistant hosts found on the search path.
//
// Runs on the calling thread; reads typed input only through `streams`.
#pragma once

#include "mcp/internal/cli/streams.h"
#include "mcp/internal/config/config.h"
#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::mcp::cli {

// Returns errSilent after telling the user what went wrong.
Result<void> runLogin(const Context& ctx, const config::Config& cfg, bool api_key,
                      const Streams& streams);

}  // namespace vexa::mcp::cli
