// The account commands: login, logout and status. Each loads the
// configuration itself and returns an error for the command line to report.
// They run on the main thread.
#pragma once

#include <string>

#include "mcp/internal/config/config.h"
#include "shared/auth/credentials.h"
#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::mcp::cli {

Result<void> cmdLogin(const Context& ctx, bool api_key);
Result<void> cmdLogout();
Result<void> cmdStatus(const Context& ctx);

// Steps of login, exposed for tests.
void preflight(const Context& ctx, const config::Config& cfg);
Result<void> loginWithAPIKey(const Context& ctx, const config::Config& cfg);
Result<void> verifyAndSave(const Context& ctx, const std::string& pattern, const config::Config& cfg,
                           const auth::Credentials& creds);

}  // namespace vexa::mcp::cli
