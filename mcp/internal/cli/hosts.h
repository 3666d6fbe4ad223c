// Registration of this program with the assistant hosts' command-line tools,
// the last step of a successful login: Claude Code (`claude`), Gemini CLI
// (`gemini`) and Codex CLI (`codex`). Each host found on the search path is
// asked whether it already has a server named "vexa" and, if not, is given
// this executable with `serve`, for the user in all projects.
//
// Never fatal: every host prints exactly one outcome line (a failed add
// command's own error output may come before it). Claude Code also prints a
// hint when it is not installed; the other hosts are skipped silently, so
// that a user of one host is not told about the others. The tools run one
// after another on the calling thread, without a shell, each command under a
// time limit (Claude Code's two share one), and end early when the context
// does.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/context.h"
#include "shared/platform/process.h"

namespace vexa::mcp::cli {

inline constexpr std::chrono::seconds kHostTimeout{30};

// One host's command-line tool and how to register with it.
struct HostCLI {
  std::string Name;     // as shown to the user: "Gemini CLI"
  std::string Program;  // looked up on the search path: "gemini"
  // Printed when the program is not on the search path; empty prints nothing.
  std::string NotFound;
  // The arguments of the command that asks for an existing registration.
  std::vector<std::string> Check;
  // True when that command's outcome shows "vexa" registered as `self` (the
  // check's output is read only when this needs it, see read_check_output).
  std::function<bool(const platform::ProcessResult& check, const std::string& self)> Registered;
  bool ReadCheckOutput = true;
  // The arguments of the command that registers `self`.
  std::function<std::vector<std::string>(const std::string& self)> Add;
  // True: the add command writes its errors straight to ours. False: they are
  // collected and shown only when it fails, because the tool reports its
  // successes there too.
  bool AddStderrPassesThrough = false;
  // True: the check and the add share one time limit. False: each has its own.
  bool OneLimitForBoth = false;
};

HostCLI ClaudeCodeCLI();
HostCLI GeminiCLI();
HostCLI CodexCLI();

// Registers with one host, writing its outcome through `out`, each command
// (or both together, see one_limit_for_both) within `limit`.
void registerWithHost(const Context& ctx, const HostCLI& host,
                      const std::function<void(std::string_view)>& out,
                      std::chrono::milliseconds limit);

// Registers with Claude Code, Gemini CLI and Codex CLI in that order, writing
// their outcomes through `out`, each with its own `limit`.
void registerWithHosts(const Context& ctx, const std::function<void(std::string_view)>& out,
                       std::chrono::milliseconds limit);

// Whether `gemini mcp list` output (both of its streams) lists "vexa" as `self`
// with the argument `serve`. Exposed for tests.
bool geminiListsVexa(std::string_view listing, std::string_view self);
// Whether `codex mcp get vexa --json` output describes `self` with the
// argument `serve`. Exposed for tests.
bool codexHasVexa(std::string_view get_json, std::string_view self);

}  // namespace vexa::mcp::cli
