/*
 * Runs the shared host registration with Claude Code's settings, passing the caller's context,
 * output and limit through unchanged.
 */
#include "mcp/internal/cli/claude.h"

#include "mcp/internal/cli/hosts.h"

namespace vexa::mcp::cli {

void registerWithClaude(const Context& ctx, const std::function<void(std::string_view)>& out,
                        std::chrono::milliseconds limit) {
  registerWithHost(ctx, ClaudeCodeCLI(), out, limit);
}

}  // namespace vexa::mcp::cli
