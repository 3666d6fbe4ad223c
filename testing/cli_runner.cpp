#include "testing/cli_runner.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vexa::testing {

CLIRunner::CLIRunner() {
  const char* path = std::getenv("PATH");
  env_["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  env_["HOME"] = scratch_.Path().string();
  env_["USERPROFILE"] = scratch_.Path().string();  // the home directory on Windows
  env_["VEXA_CONFIG_DIR"] = (scratch_.Path() / ".vexa").string();
  env_["TZ"] = "America/New_York";  // the log must print UTC whatever the zone
}

std::string CLIRunner::Binary() {
#ifdef VEXA_BINARY
  return VEXA_BINARY;
#else
  return "vexa-mcp";
#endif
}

std::vector<std::string> CLIRunner::Command(const std::string& program) {
  std::vector<std::string> command{
#ifdef VEXA_BINARY_EMULATOR
      VEXA_BINARY_EMULATOR
#endif
  };
  command.push_back(program);
  return command;
}

std::vector<std::string> CLIRunner::Environment() const {
  std::vector<std::string> env;
  for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
  return env;
}

CLIResult CLIRunner::Run(const std::vector<std::string>& args, const std::string& stdin_data,
                         std::chrono::seconds limit) const {
  platform::ProcessOptions opts;
  opts.Argv = Command();
  opts.Argv.insert(opts.Argv.end(), args.begin(), args.end());
  opts.Env = Environment();
  opts.In = opts.Out = opts.Err = platform::Stdio::kPipe;
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto r = platform::RunProcess(ctx, opts, stdin_data);
  cancel();
  if (!r) {
    ADD_FAILURE() << "running vexa-mcp failed: " << r.error().Message();
    return {};
  }
  return CLIResult{r->ExitCode, std::move(r->Out), std::move(r->Err)};
}

platform::Child CLIRunner::Start(const std::vector<std::string>& args) const {
  platform::ProcessOptions opts;
  opts.Argv = Command();
  opts.Argv.insert(opts.Argv.end(), args.begin(), args.end());
  opts.Env = Environment();
  opts.In = opts.Out = opts.Err = platform::Stdio::kPipe;
  auto child = platform::Child::Spawn(opts);
  if (!child) {
    ADD_FAILURE() << "starting vexa-mcp failed: " << child.error().Message();
    return platform::Child();
  }
  return std::move(*child);
}

}  // namespace vexa::testing
