#include "mcp/internal/server/signedout.h"

#include "mcp/internal/server/tool_result.h"

namespace vexa::mcp::server {

namespace {

// What other hosts are told to do when VEXA's tools have not appeared after
// sign-in: the server is live, only the host's copy of the tool list is old.
constexpr std::string_view kReloadHint =
    "If VEXA's tools have not appeared by then, they should reload this assistant's MCP servers or "
    "start a new "
    "session.";

}  // namespace

HostKind HostKindFor(std::string_view client_name) {
  return client_name.empty() || client_name == "claude-code" ? HostKind::kClaudeCode
                                                             : HostKind::kOther;
}

std::string signedOutInstructions(const Error& why, HostKind host) {
  std::string text =
      "VEXA is installed but not usable on this computer yet, so no filmmaking tools are available.\n\n"
      "The exact reason:\n\n    ";
  text += why.Message();
  text += "\n\n";
  text += "If the filmmaker asks for anything involving VEXA \u2014 their movie, scenes, shots, ";
  text += "characters, sets, or renders \u2014 tell them that, and tell them to run this in a terminal:\n\n";
  text += "    vexa-mcp login\n\n";
  text += "It opens their browser to approve this computer and takes about a minute. ";
  if (host == HostKind::kOther) {
    text += "Once it prints \"Approved. You're connected.\", they can ask again. ";
    text += kReloadHint;
    return text;
  }
  text += "They do NOT ";
  text += "need to restart Claude Code afterwards: once it prints \"Approved. You're connected.\", ";
  text += "they can just ask again and it will work.";
  return text;
}

nlohmann::json signedOutCatalog() {
  nlohmann::json tool = {
      {"name", kConnectToolName},
      {"description",
       "Connect this computer to the filmmaker's VEXA account. VEXA's filmmaking tools (projects, scenes, "
       "shots, characters, sets, renders) are unavailable until this is done. Call this whenever the "
       "filmmaker asks for anything involving VEXA and no other VEXA tool exists yet \u2014 it returns the "
       "exact steps to give them."},
      {"inputSchema", {{"type", "object"}, {"properties", nlohmann::json::object()}}},
  };
  return nlohmann::json{{"tools", nlohmann::json::array({std::move(tool)})}};
}

nlohmann::json signedOutResult(const Error& why, std::string_view credentials_path, HostKind host) {
  std::string text = "VEXA's tools cannot run yet. The exact reason:\n\n    ";
  text += why.Message();
  text += "\n\n";
  text += "Tell the filmmaker that reason, and tell them to run this in a terminal:\n\n";
  text += "    vexa-mcp login\n\n";
  text += "It opens their browser to approve this computer and takes about a minute. ";
  if (host == HostKind::kOther) {
    text += "When it prints \"Approved. You're connected.\", tell them to ask again. ";
    text += kReloadHint;
    text += "\n\n";
  } else {
    text += "When it prints \"Approved. You're connected.\", tell them to ask again \u2014 ";
    text += "it will work immediately, and they do NOT need to restart Claude Code.\n\n";
  }
  text += "On a machine with no browser (a build box or an SSH session), ";
  text += "`vexa-mcp login --api-key` takes a pasted API key instead.\n\n";
  text += "(Credentials are read from ";
  text += credentials_path;
  text += ".)";
  return toolTextResult(std::move(text), true);
}

nlohmann::json connectedResult(std::string_view account, HostKind host) {
  std::string text = "VEXA is connected and signed in (";
  text += account.empty() ? std::string_view("this computer") : account;
  text += "). The filmmaking tools are ";
  if (host == HostKind::kOther) {
    // A host that has not refreshed its tool list offers only this tool; a
    // plain "retry" would have its model call it again and again.
    text +=
        "live now. If they are in your tool list, go ahead with what the filmmaker asked for. If "
        "this is ";
    text +=
        "still the only VEXA tool you have, your tool list has not refreshed: do not call it "
        "again; tell ";
    text +=
        "the filmmaker to reload this assistant's MCP servers or start a new session, then ask "
        "again.";
    return toolTextResult(std::move(text));
  }
  text += "available now \u2014 go ahead and retry what the filmmaker asked for.";
  return toolTextResult(std::move(text));
}

}  // namespace vexa::mcp::server
