// The text of a failure to decode a credentials file or a token reply, safe to
// log: it names a member and says what was wrong with it, or where reading
// stopped and why, but never quotes the input, any part of which may be a
// key or a token.
//
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::auth {

// `err` came from json::DecodeObject reading `text` with at most
// `max_nesting` levels below the top (0: no limit of the reader's own).
std::string DecodeErrorText(const Error& err, std::string_view text, int max_nesting = 0);

}  // namespace vexa::auth
