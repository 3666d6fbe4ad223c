// The text of a JSON reader's failure, safe to log. The reader quotes the
// token it stopped at, and in a credentials file or a token reply that token
// may be a whole key or token, so the quote is cut out.
#pragma once

#include <string>

namespace vexa::auth {

inline std::string jsonErrorText(std::string what) {
  const std::string marker = "; last read: '";
  auto start = what.find(marker);
  if (start == std::string::npos) return what;
  auto end = what.rfind("'; ");
  if (end == std::string::npos || end < start + marker.size()) return what.substr(0, start);
  return what.substr(0, start) + what.substr(end + 1);
}

}  // namespace vexa::auth
