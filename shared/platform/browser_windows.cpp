#include "shared/platform/browser.h"

namespace vexa::platform {

std::vector<std::string> BrowserCommand(const std::string& url) {
  // The shell's own URL handler, which opens the user's default browser.
  return {"rundll32", "url.dll,FileProtocolHandler", url};
}

}  // namespace vexa::platform
