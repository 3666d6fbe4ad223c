// Opening a URL in the user's browser for the login pages.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

#include "shared/core/error.h"

namespace vexa::mcp::cli {

// Starts the system's handler for `url` and does not wait for it; only a
// failure to start it is reported (the caller then shows the URL to open by hand).
Result<void> openBrowser(const std::string& url);

}  // namespace vexa::mcp::cli
