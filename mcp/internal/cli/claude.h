// Registration of this program with the Claude Code command-line tool, the
// last step of a successful login: asks `claude` whether a server named
// "vexa" exists and, if not, adds this executable with `serve` for the user
// in all projects.
//
// Never fatal: every way out prints exactly one outcome message (the add
// command's own error output may come before it). Runs on the calling thread;
// both commands share one time limit and end early when the context does.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "shared/core/context.h"

namespace vexa::mcp::cli {

inline constexpr std::chrono::seconds kClaudeTimeout{30};

// Writes the outcome messages through `out`, with `limit` over both commands.
void registerWithClaude(const Context& ctx, const std::function<void(std::string_view)>& out,
                        std::chrono::milliseconds limit);

}  // namespace vexa::mcp::cli
