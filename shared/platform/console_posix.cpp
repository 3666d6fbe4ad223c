#include <string>
#include <vector>

#include "shared/core/context.h"
#include "shared/core/strings.h"
#include "shared/platform/console.h"
#include "shared/platform/process.h"

namespace vexa::platform {

namespace {

// Runs stty with `args` on our terminal; what it prints is returned, trimmed.
Result<std::string> stty(const std::vector<std::string>& args) {
  auto program = LookPath("stty");
  if (!program) return Fail(Error::New("stty not found on the search path"));
  ProcessOptions options;
  options.Argv.push_back(program->string());
  options.Argv.insert(options.Argv.end(), args.begin(), args.end());
  // stty acts on the terminal it is given as standard input: ours.
  options.In = Stdio::kInherit;
  options.Out = Stdio::kPipe;
  options.Err = Stdio::kNull;
  auto run = RunProcess(Context::Background(), options);
  if (!run) return Fail(run.error());
  if (run->ExitCode != 0) return Fail(Errorf("stty: exit status {}", run->ExitCode));
  return std::string(TrimSpace(run->Out));
}

}  // namespace

// The state stty saves (-g) is handed back to it as is when echo is restored.
Result<std::function<void()>> DisableEcho() {
  auto saved = stty({"-g"});
  if (!saved) return Fail(saved.error());
  if (auto off = stty({"-echo"}); !off) return Fail(off.error());
  return std::function<void()>([state = std::move(*saved)] { (void)stty({state}); });
}

}  // namespace vexa::platform
