#include "shared/platform/browser.h"
#include "shared/platform/env.h"

namespace vexa::platform {

std::vector<std::string> BrowserCommand(const std::string& url) {
  // $BROWSER is a user's explicit choice and may list several programs.
  if (auto browser = GetEnv("BROWSER"); browser && !browser->empty()) {
    std::string first = browser->substr(0, browser->find(':'));
    if (!first.empty()) return {first, url};
  }
#if defined(__APPLE__)
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

}  // namespace vexa::platform
