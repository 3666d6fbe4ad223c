#include "mcp/internal/server/signedout.h"

namespace vexa::mcp::server {

namespace {

nlohmann::json textResult(std::string text) {
  return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
}

}  // namespace

std::string signedOutInstructions(const Error& why) {
  std::string text =
      "VEXA is installed but not usable on this computer yet, so no filmmaking tools are available.\n\n"
      "The exact reason:\n\n    ";
  text += why.message();
  text += "\n\n";
  text += "If the filmmaker asks for anything involving VEXA \u2014 their movie, scenes, shots, ";
  text += "characters, sets, or renders \u2014 tell them that, and tell them to run this in a terminal:\n\n";
  text += "    vexa-mcp login\n\n";
  text += "It opens their browser to approve this computer and takes about a minute. They do NOT ";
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

nlohmann::json signedOutResult(const Error& why, std::string_view credentials_path) {
  std::string text = "VEXA's tools cannot run yet. The exact reason:\n\n    ";
  text += why.message();
  text += "\n\n";
  text += "Tell the filmmaker that reason, and tell them to run this in a terminal:\n\n";
  text += "    vexa-mcp login\n\n";
  text += "It opens their browser to approve this computer and takes about a minute. ";
  text += "When it prints \"Approved. You're connected.\", tell them to ask again \u2014 ";
  text += "it will work immediately, and they do NOT need to restart Claude Code.\n\n";
  text += "On a machine with no browser (a build box or an SSH session), ";
  text += "`vexa-mcp login --api-key` takes a pasted API key instead.\n\n";
  text += "(Credentials are read from ";
  text += credentials_path;
  text += ".)";
  nlohmann::json result = textResult(std::move(text));
  result["isError"] = true;
  return result;
}

nlohmann::json connectedResult(std::string_view account) {
  std::string text = "VEXA is connected and signed in (";
  text += account.empty() ? std::string_view("this computer") : account;
  text += "). The filmmaking tools are ";
  text += "available now \u2014 go ahead and retry what the filmmaker asked for.";
  return textResult(std::move(text));
}

}  // namespace vexa::mcp::server
