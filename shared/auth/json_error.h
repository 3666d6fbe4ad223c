// The text of a JSON reader's failure, safe to log. The reader quotes the
// token it stopped at, and in a credentials file or a token reply that token
// may be part of a key or token. Where the quote ends cannot be told from the
// text (the token may hold the very characters that end it), so everything
// from the quote on is dropped; the position and the reason come before it.
#pragma once

#include <string>

namespace vexa::auth {

inline std::string jsonErrorText(std::string what) {
  auto start = what.find("; last read: ");
  if (start == std::string::npos) return what;
  return what.substr(0, start);
}

}  // namespace vexa::auth
