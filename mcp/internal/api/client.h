// The backend JSON-RPC client: one HTTP POST to the backend's /mcp endpoint
// per call, credentials from a Provider on every call, and every failure
// turned into an error whose text is written for the end user.
//
// Thread safety: one Client serves all concurrent request tasks; ids come
// from an atomic counter and nothing else changes after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/internal/config/config.h"
#include "shared/auth/provider.h"
#include "shared/core/context.h"
#include "shared/core/error.h"
#include "shared/http/client.h"

namespace vexa::mcp::api {

// What a failed call carries besides its message (the user's text) and its
// cause (reachable through the Error's chain).
struct ErrorInfo : ErrorPayload {
  std::string Message;
  int Status = 0;      // HTTP status when one was received
  std::string Detail;  // reply body or JSON-RPC error data, for the debug log
};

struct ToolsResult {
  std::vector<std::string> Tools;  // each element as raw JSON text
};

class Client {
 public:
  Client(config::Config cfg, std::shared_ptr<auth::Provider> auth);

  // One call; `params` is JSON text, or nullopt for none. Returns the raw result ("" when absent).
  Result<std::string> RPC(const Context& ctx, std::string_view method, std::optional<std::string_view> params);
  Result<std::string> Initialize(const Context& ctx);
  Result<std::string> ListToolsRaw(const Context& ctx);
  Result<ToolsResult> ListTools(const Context& ctx);
  // `arguments` is raw JSON text; empty sends {}.
  Result<std::string> CallTool(const Context& ctx, std::string_view name, std::string_view arguments);

 private:
  config::Config cfg_;
  std::shared_ptr<auth::Provider> auth_;
  std::unique_ptr<http::Client> http_;
  std::atomic<std::int64_t> nextID_{0};
};

// Makes the client (shared by every task of a server).
std::shared_ptr<Client> New(const config::Config& cfg, std::shared_ptr<auth::Provider> auth);

}  // namespace vexa::mcp::api
