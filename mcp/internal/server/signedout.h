// What the server says while it has no usable credentials, and the local
// answer of its connect tool once it has. The texts are written for the AI
// assistant on the other end, so that it can tell the user in plain words why
// nothing works and which one command fixes it.
//
// Thread safety: pure functions; every result is built fresh per call.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::mcp::server {

// The one tool offered while signed out; it takes no arguments.
inline constexpr std::string_view kConnectToolName = "vexa_connect";

// The instructions text of a server that started signed out, for the reason `why`.
std::string signedOutInstructions(const Error& why);
// The tools/list result while signed out: the connect tool alone.
nlohmann::json signedOutCatalog();
// The tools/call result (an error result) for any tool while signed out.
nlohmann::json signedOutResult(const Error& why, std::string_view credentials_path);
// The connect tool's answer once signed in; an empty account reads "this computer".
nlohmann::json connectedResult(std::string_view account);

}  // namespace vexa::mcp::server
