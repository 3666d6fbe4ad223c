#include "mcp/internal/cli/secret.h"

#include "shared/core/context.h"
#include "shared/core/strings.h"
#include "shared/platform/console.h"
#include "shared/platform/process.h"
#include "shared/platform/stdio.h"

namespace vexa::mcp::cli {

namespace {

Result<platform::ProcessResult> runStty(const std::vector<std::string>& args, platform::Stdio out) {
  auto program = platform::LookPath("stty");
  if (!program) return Fail(Error::New("stty not found on the search path"));
  platform::ProcessOptions options;
  options.argv.push_back(program->string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // stty acts on the terminal it is given as standard input: ours.
  options.in = platform::Stdio::kInherit;
  options.out = out;
  options.err = platform::Stdio::kNull;
  auto run = platform::RunProcess(Context::Background(), options);
  if (!run) return Fail(run.error());
  if (run->exit_code != 0) return Fail(Errorf("stty: exit status {}", run->exit_code));
  return run;
}

}  // namespace

SecretIO SecretIO::Stdio() {
  return SecretIO{[](char* buf, size_t size) { return platform::ReadStdin(buf, size); },
                  [](std::string_view text) { (void)platform::WriteStdout(text); }};
}

Result<void> stty(const std::vector<std::string>& args) {
  auto run = runStty(args, platform::Stdio::kNull);
  if (!run) return Fail(run.error());
  return {};
}

Result<std::string> sttyOutput(const std::vector<std::string>& args) {
  auto run = runStty(args, platform::Stdio::kPipe);
  if (!run) return Fail(run.error());
  return std::string(TrimSpace(run->out));
}

Result<std::function<void()>> disableEcho() {
  // Windows consoles have an API for it (and rarely an stty program).
  if (auto native = platform::DisableConsoleEcho()) return std::move(*native);
  auto saved = sttyOutput({"-g"});
  if (!saved) return Fail(saved.error());
  if (auto off = stty({"-echo"}); !off) return Fail(off.error());
  return std::function<void()>([state = std::move(*saved)] { (void)stty({state}); });
}

Result<std::string> readSecret(std::string_view prompt) {
  return readSecret(prompt, SecretIO::Stdio());
}

Result<std::string> readSecret(std::string_view prompt, const SecretIO& io, size_t max_bytes) {
  io.write(prompt);
  std::function<void()> restore;
  if (auto echo_off = disableEcho()) restore = std::move(*echo_off);

  // One byte at a time, so nothing after the line is taken from standard
  // input; the limit keeps that to a few thousand reads.
  std::string line;
  std::optional<Error> failure;
  for (;;) {
    char c;
    auto n = io.read(&c, 1);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    line += c;
    if (c == '\n') break;
    if (line.size() > max_bytes) {
      io.write("\n");
      if (restore) restore();
      return Fail(errSecretTooLong);
    }
  }
  if (line.empty()) {
    if (restore) restore();
    return Fail(failure.value_or(Error::New("EOF")));
  }
  // The user's Enter was not echoed.
  io.write("\n");
  std::string secret(TrimSpace(line));
  if (restore) restore();
  return secret;
}

}  // namespace vexa::mcp::cli
