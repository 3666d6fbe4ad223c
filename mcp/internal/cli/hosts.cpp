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
  if (run->ExitCode != 0) return Fail(Errorf("exit status {}", run->ExitCode));
  return {};
}

}  // namespace

HostCLI ClaudeCodeCLI() {
  HostCLI h;
  h.Name = "Claude Code";
  h.Program = "claude";
  h.NotFound =
      "\nClaude Code CLI ('claude') not found \u2014 when you have it, connect with:\n"
      "    claude mcp add vexa -s user -- vexa-mcp serve\n";
  h.Check = {"mcp", "get", "vexa"};
  // Any server named vexa counts, whatever its command.
  h.Registered = [](const platform::ProcessResult& r, const std::string&) {
    return r.ExitCode == 0;
  };
  h.ReadCheckOutput = false;
  h.Add = [](const std::string& self) {
    return std::vector<std::string>{"mcp", "add", "vexa", "-s", "user", "--", self, "serve"};
  };
  h.AddStderrPassesThrough = true;
  h.OneLimitForBoth = true;
  return h;
}

HostCLI GeminiCLI() {
  HostCLI h;
  h.Name = "Gemini CLI";
  h.Program = "gemini";
  h.Check = {"mcp", "list"};
  h.Registered = [](const platform::ProcessResult& r, const std::string& self) {
    return r.ExitCode == 0 && (geminiListsVexa(r.Out, self) || geminiListsVexa(r.Err, self));
  };
  // Without -s user the server would be added to the current folder's project only.
  h.Add = [](const std::string& self) {
    return std::vector<std::string>{"mcp", "add", "-s", "user", "vexa", self, "serve"};
  };
  return h;
}

HostCLI CodexCLI() {
  HostCLI h;
  h.Name = "Codex CLI";
  h.Program = "codex";
  h.Check = {"mcp", "get", "vexa", "--json"};
  h.Registered = [](const platform::ProcessResult& r, const std::string& self) {
    return r.ExitCode == 0 && codexHasVexa(r.Out, self);
  };
  h.Add = [](const std::string& self) {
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
    // The last line may lack a newline; it then runs to the end, and start moves past the size,
    // which stops the loop.
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    size_t at = line.find(want);
    if (at != std::string_view::npos && (at == 0 || line[at - 1] == ' ')) return true;
  }
  return false;
}

bool codexHasVexa(std::string_view get_json, std::string_view self) {
  // With exceptions off, malformed or empty text gives a discarded value, which is not an object
  // and so reads as not registered.
  auto doc = nlohmann::json::parse(get_json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  auto transport = doc.find("transport");
  if (transport == doc.end() || !transport->is_object()) return false;
  auto command = transport->find("command");
  auto args = transport->find("args");
  // The arguments must be exactly ["serve"]; an entry with more or other arguments does not count.
  return command != transport->end() && *command == self && args != transport->end() &&
         *args == nlohmann::json::array({"serve"});
}

void registerWithHost(const Context& ctx, const HostCLI& host,
                      const std::function<void(std::string_view)>& out,
                      std::chrono::milliseconds limit) {
  auto program = platform::LookPath(host.Program);
  if (!program) {
    if (!host.NotFound.empty()) out(host.NotFound);
    return;
  }
  auto [limited, cancel] = WithTimeout(ctx, limit);

  std::string self = "vexa-mcp";
  if (auto exe = platform::ExecutablePath()) self = exe->string();

  platform::ProcessOptions check;
  check.Argv = {program->string()};
  check.Argv.insert(check.Argv.end(), host.Check.begin(), host.Check.end());
  check.In = platform::Stdio::kNull;
  check.Out = host.ReadCheckOutput ? platform::Stdio::kPipe : platform::Stdio::kNull;
  check.Err = check.Out;
  // A check that fails to run or runs out of time reads as not registered.
  if (auto r = platform::RunProcess(limited, check); r && host.Registered(*r, self)) {
    out(fmt::format("\u2713 {} already has 'vexa' \u2014 run /mcp to see it.\n", host.Name));
    cancel();
    return;
  }

  const std::vector<std::string> add_args = host.Add(self);
  platform::ProcessOptions add;
  add.Argv = {program->string()};
  add.Argv.insert(add.Argv.end(), add_args.begin(), add_args.end());
  add.In = platform::Stdio::kNull;
  add.Out = platform::Stdio::kNull;
  add.Err = host.AddStderrPassesThrough ? platform::Stdio::kInherit : platform::Stdio::kPipe;
  Result<platform::ProcessResult> run = Fail(Error::New("not run"));
  if (host.OneLimitForBoth) {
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
    if (run && !run->Err.empty()) {
      std::string err = run->Err;
      if (err.back() != '\n') err += '\n';
      (void)platform::WriteStderr(err);
    }
    // Quoted for the user's shell: this program's path may hold blanks or
    // quotes, and the line is meant to be pasted as it stands.
    std::vector<std::string> by_hand = {host.Program};
    by_hand.insert(by_hand.end(), add_args.begin(), add_args.end());
    out(fmt::format("\nCould not register with {} ({}) \u2014 run it by hand:\n    {}\n", host.Name,
                    added.error(), platform::ShellCommandLine(by_hand)));
    return;
  }
  out(fmt::format("\u2713 Connected to {} (all projects) \u2014 run /mcp to see 'vexa'.\n",
                  host.Name));
}

void registerWithHosts(const Context& ctx, const std::function<void(std::string_view)>& out,
                       std::chrono::milliseconds limit) {
  // The hosts are handled one after another in this order, and the limit applies to each of them
  // anew.
  for (const HostCLI& host : {ClaudeCodeCLI(), GeminiCLI(), CodexCLI()})
    registerWithHost(ctx, host, out, limit);
}

}  // namespace vexa::mcp::cli
