// The small self-contained HTML page the browser shows when it comes back to
// the login callback: the product logo, a round badge whose colour and icon
// follow the outcome, a heading and one line of text. Styles are inline and
// the logo travels inside the page as a data URI, so the page loads nothing.
//
// Thread safety: writePage only reads its arguments and the logo data URI,
// which is built once and never changed; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Response;
}

namespace vexa::auth {

// Writes the whole response: the three headers, the status and the page. The
// look follows the status first (400 and above: failure), then the title
// ("Approved": success), else neutral. Callers pass fixed texts.
void writePage(httplib::Response& res, int status, const std::string& title, const std::string& message);

// The PNG bytes of the logo embedded in the program.
std::string_view logoPNG();
// "data:image/png;base64," followed by the logo's standard base64.
const std::string& logoDataURI();

}  // namespace vexa::auth
