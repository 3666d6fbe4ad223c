#include "mcp/internal/cli/browser.h"

#include "shared/platform/browser.h"
#include "shared/platform/process.h"

namespace vexa::mcp::cli {

Result<void> openBrowser(const std::string& url) {
  auto command = platform::BrowserCommand(url);
  auto program = platform::LookPath(command[0]);
  if (!program) return Fail(Errorf("{} not found on the search path", command[0]));
  platform::ProcessOptions options;
  options.argv = std::move(command);
  options.argv[0] = program->string();
  // The handler's chatter would mix with the login's own output.
  options.in = platform::Stdio::kNull;
  options.out = platform::Stdio::kNull;
  options.err = platform::Stdio::kNull;
  return platform::StartDetached(options);
}

}  // namespace vexa::mcp::cli
