// TCP reachability.
#pragma once

#include <chrono>
#include <string>

#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::platform {

// Opens a TCP connection to host:port and closes it at once; nothing is sent.
// Bounded by `timeout` and by the context.
Result<void> ProbeTCP(const Context& ctx, const std::string& host, const std::string& port,
                      std::chrono::milliseconds timeout);

}  // namespace vexa::platform
