#include "mcp/internal/cli/browser.h"

#include "shared/platform/browser.h"
#include "shared/platform/process.h"

namespace vexa::mcp::cli {

Result<void> openBrowser(const std::string& url) {
  auto command = platform::BrowserCommand(url);
  auto program = platform::LookPath(command[0]);
  if (!program) return Fail(Errorf("{} not found on the search path", command[0]));
  platform::ProcessOptions options;
  options.Argv = std::move(command);
  options.Argv[0] = program->string();
  // The handler's chatter would mix with the login's own output.
  options.In = platform::Stdio::kNull;
  options.Out = platform::Stdio::kNull;
  options.Err = platform::Stdio::kNull;
  return platform::StartDetached(options);
}

}  // namespace vexa::mcp::cli
