// How this operating system opens a URL in the user's browser.
#pragma once

#include <string>
#include <vector>

namespace vexa::platform {

// The command line that hands `url` to the system's URL handler: argv[0] is a
// program name to look up on the search path, the URL is one argument of its
// own (never through a shell). That is $BROWSER when set (its first
// colon-separated entry), or else xdg-open on Linux and the BSDs and open on
// macOS; on Windows, rundll32 url.dll,FileProtocolHandler.
std::vector<std::string> BrowserCommand(const std::string& url);

}  // namespace vexa::platform
