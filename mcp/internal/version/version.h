// The program's name and version: one value each for the whole program.
#pragma once

#include <string_view>

#ifndef VEXA_MCP_VERSION
#define VEXA_MCP_VERSION "0.1.0"
#endif

namespace vexa::mcp {

inline constexpr std::string_view kProgramName = "vexa-mcp";
inline constexpr std::string_view kProgramVersion = VEXA_MCP_VERSION;
// The MCP protocol version spoken to the backend (the client's is negotiated:
// server/revision.h).
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

}  // namespace vexa::mcp
