#include "mcp/internal/cli/claude.h"

#include <fmt/format.h>

#include <string>

#include "shared/core/error.h"
#include "shared/platform/env.h"
#include "shared/platform/process.h"
#include "shared/platform/stdio.h"

namespace vexa::mcp::cli {

namespace {

// A finished child's outcome as an error, or none for exit status 0.
Result<void> exitOutcome(const Result<platform::ProcessResult>& run) {
  if (!run) return Fail(run.error());
  if (run->exit_code != 0) return Fail(Errorf("exit status {}", run->exit_code));
  return {};
}

}  // namespace

void registerWithClaude(const Context& ctx) {
  registerWithClaude(
      ctx, [](std::string_view text) { (void)platform::WriteStdout(text); }, kClaudeTimeout);
}

void registerWithClaude(const Context& ctx, const std::function<void(std::string_view)>& out,
                        std::chrono::milliseconds limit) {
  auto claude = platform::LookPath("claude");
  if (!claude) {
    out("\nClaude Code CLI ('claude') not found \u2014 when you have it, connect with:\n"
        "    claude mcp add vexa -s user -- vexa-mcp serve\n");
    return;
  }
  auto [limited, cancel] = WithTimeout(ctx, limit);

  platform::ProcessOptions get;
  get.argv = {claude->string(), "mcp", "get", "vexa"};
  get.in = platform::Stdio::kNull;
  get.out = platform::Stdio::kNull;
  get.err = platform::Stdio::kNull;
  if (exitOutcome(platform::RunProcess(limited, get))) {
    out("\u2713 Claude Code already has 'vexa' \u2014 run /mcp to see it.\n");
    cancel();
    return;
  }

  std::string self = "vexa-mcp";
  if (auto exe = platform::ExecutablePath()) self = exe->string();

  platform::ProcessOptions add;
  add.argv = {claude->string(), "mcp", "add", "vexa", "-s", "user", "--", self, "serve"};
  add.in = platform::Stdio::kNull;
  add.out = platform::Stdio::kNull;
  // The user should see why claude refused.
  add.err = platform::Stdio::kInherit;
  auto added = exitOutcome(platform::RunProcess(limited, add));
  cancel();
  if (!added) {
    out(
        fmt::format("\nCould not register with Claude Code ({}) \u2014 run it by hand:\n"
                    "    claude mcp add vexa -s user -- {} serve\n",
                    added.error(), self));
    return;
  }
  out("\u2713 Connected to Claude Code (all projects) \u2014 run /mcp to see 'vexa'.\n");
}

}  // namespace vexa::mcp::cli
