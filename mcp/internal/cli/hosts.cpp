#include "mcp/internal/cli/hosts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shared/core/error.h"
#include "shared/platform/cmdline.h"
#include "shared/platform/env.h"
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

HostCLI ClaudeCodeCLI() {
  HostCLI h;
  h.name = "Claude Code";
  h.program = "claude";
  h.not_found =
      "\nClaude Code CLI ('claude') not found \u2014 when you have it, connect with:\n"
      "    claude mcp add vexa -s user -- vexa-mcp serve\n";
  h.check = {"mcp", "get", "vexa"};
  // Any server named vexa counts, whatever its command.
  h.registered = [](const platform::ProcessResult& r, const std::string&) {
    return r.exit_code == 0;
  };
  h.read_check_output = false;
  h.add = [](const std::string& self) {
    return std::vector<std::string>{"mcp", "add", "vexa", "-s", "user", "--", self, "serve"};
  };
  h.add_stderr_passes_through = true;
  h.one_limit_for_both = true;
  return h;
}

HostCLI GeminiCLI() {
  HostCLI h;
  h.name = "Gemini CLI";
  h.program = "gemini";
  h.check = {"mcp", "list"};
  h.registered = [](const platform::ProcessResult& r, const std::string& self) {
    return r.exit_code == 0 && (geminiListsVexa(r.out, self) || geminiListsVexa(r.err, self));
  };
  // Without -s user the server would be added to the current folder's project only.
  h.add = [](const std::string& self) {
    return std::vector<std::string>{"mcp", "add", "-s", "user", "vexa", self, "serve"};
  };
  return h;
}

HostCLI CodexCLI() {
  HostCLI h;
  h.name = "Codex CLI";
  h.program = "codex";
  h.check = {"mcp", "get", "vexa", "--json"};
  h.registered = [](const platform::ProcessResult& r, const std::string& self) {
    return r.exit_code == 0 && codexHasVexa(r.out, self);
  };
  h.add = [](const std::string& self) {
    return std::vector<std::string>{"mcp", "add", "vexa", "--", self, "serve"};
  };
  return h;
}

bool geminiListsVexa(std::string_view listing, std::string_view self) {
  // Each server is one line: a status mark, then "vexa: <command> <args> (<transport>) - <status>".
  const std::string want = fmt::format("vexa: {} serve (", self);
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    size_t at = line.find(want);
    if (at != std::string_view::npos && (at == 0 || line[at - 1] == ' ')) return true;
  }
  return false;
}

bool codexHasVexa(std::string_view get_json, std::string_view self) {
  auto doc = nlohmann::json::parse(get_json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  auto transport = doc.find("transport");
  if (transport == doc.end() || !transport->is_object()) return false;
  auto command = transport->find("command");
  auto args = transport->find("args");
  return command != transport->end() && *command == self && args != transport->end() &&
         *args == nlohmann::json::array({"serve"});
}

void registerWithHost(const Context& ctx, const HostCLI& host,
                      const std::function<void(std::string_view)>& out,
                      std::chrono::milliseconds limit) {
  auto program = platform::LookPath(host.program);
  if (!program) {
    if (!host.not_found.empty()) out(host.not_found);
    return;
  }
  auto [limited, cancel] = WithTimeout(ctx, limit);

  std::string self = "vexa-mcp";
  if (auto exe = platform::ExecutablePath()) self = exe->string();

  platform::ProcessOptions check;
  check.argv = {program->string()};
  check.argv.insert(check.argv.end(), host.check.begin(), host.check.end());
  check.in = platform::Stdio::kNull;
  check.out = host.read_check_output ? platform::Stdio::kPipe : platform::Stdio::kNull;
  check.err = check.out;
  // A check that fails to run or runs out of time reads as not registered.
  if (auto r = platform::RunProcess(limited, check); r && host.registered(*r, self)) {
    out(fmt::format("\u2713 {} already has 'vexa' \u2014 run /mcp to see it.\n", host.name));
    cancel();
    return;
  }

  const std::vector<std::string> add_args = host.add(self);
  platform::ProcessOptions add;
  add.argv = {program->string()};
  add.argv.insert(add.argv.end(), add_args.begin(), add_args.end());
  add.in = platform::Stdio::kNull;
  add.out = platform::Stdio::kNull;
  add.err = host.add_stderr_passes_through ? platform::Stdio::kInherit : platform::Stdio::kPipe;
  Result<platform::ProcessResult> run = Fail(Error::New("not run"));
  if (host.one_limit_for_both) {
    run = platform::RunProcess(limited, add);
  } else {
    // A slow check (a busy machine, or a host that starts every server to list
    // them) must not leave the add without time.
    auto [own, cancel_own] = WithTimeout(ctx, limit);
    run = platform::RunProcess(own, add);
    cancel_own();
  }
  auto added = exitOutcome(run);
  cancel();
  if (!added) {
    // The user should see why the tool refused.
    if (run && !run->err.empty()) {
      std::string err = run->err;
      if (err.back() != '\n') err += '\n';
      (void)platform::WriteStderr(err);
    }
    // Quoted for the user's shell: this program's path may hold blanks or
    // quotes, and the line is meant to be pasted as it stands.
    std::vector<std::string> by_hand = {host.program};
    by_hand.insert(by_hand.end(), add_args.begin(), add_args.end());
    out(fmt::format("\nCould not register with {} ({}) \u2014 run it by hand:\n    {}\n", host.name,
                    added.error(), platform::ShellCommandLine(by_hand)));
    return;
  }
  out(fmt::format("\u2713 Connected to {} (all projects) \u2014 run /mcp to see 'vexa'.\n",
                  host.name));
}

void registerWithHosts(const Context& ctx, const std::function<void(std::string_view)>& out,
                       std::chrono::milliseconds limit) {
  for (const HostCLI& host : {ClaudeCodeCLI(), GeminiCLI(), CodexCLI()})
    registerWithHost(ctx, host, out, limit);
}

}  // namespace vexa::mcp::cli
