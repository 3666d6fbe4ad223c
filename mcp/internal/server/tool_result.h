// The result of a tools/call that carries one text, in MCP's form:
// {"content":[{"type":"text","text":...}]}, with "isError": true when the
// call failed. The server makes it for the answers it gives itself (the
// connect tool, a backend call that failed), and the tests' fake backend for
// its tools; it is defined here, in the header, so that the fake backend
// needs none of the server's library.
//
// Thread safety: a pure function.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace vexa::mcp::server {

inline nlohmann::json toolTextResult(std::string text, bool is_error = false) {
  nlohmann::json result = {
      {"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
  if (is_error) result["isError"] = true;
  return result;
}

}  // namespace vexa::mcp::server
