// What the server says while it has no usable credentials, and the local
// answer of its connect tool once it has. The texts are written for the AI
// assistant on the other end, so that it can tell the user in plain words why
// nothing works and which one command fixes it.
//
// The texts come in two kinds. Claude Code's name it and promise that no
// restart is needed, which holds because it refreshes its tool list when told
// the list changed. Other hosts get texts that name no host and say what to do
// when the list has not refreshed, since some ignore that notice (Codex CLI)
// or act on it a request late (Gemini CLI).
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

// Which texts a host gets.
enum class HostKind {
  kClaudeCode,  // Claude Code, and a client that gives no name
  kOther,       // any other named host
};
// The kind for the `clientInfo.name` an `initialize` carried (empty when none).
HostKind HostKindFor(std::string_view client_name);

// The instructions text of a server that started signed out, for the reason `why`.
std::string signedOutInstructions(const Error& why, HostKind host = HostKind::kClaudeCode);
// The tools/list result while signed out: the connect tool alone, for every host.
nlohmann::json signedOutCatalog();
// The tools/call result (an error result) for any tool while signed out.
nlohmann::json signedOutResult(const Error& why, std::string_view credentials_path,
                               HostKind host = HostKind::kClaudeCode);
// The connect tool's answer once signed in; an empty account reads "this computer".
nlohmann::json connectedResult(std::string_view account, HostKind host = HostKind::kClaudeCode);

}  // namespace vexa::mcp::server
