// The backend JSON-RPC client: one HTTP POST to the backend's /mcp endpoint
// per call, credentials from a Provider on every call, and every failure
// turned into an error whose text is written for the end user. initialize
// and tools/list may be sent once more on a new connection when theirs dies
// before the reply; a tools/call never is, unless none of it went out.
//
// Thread safety: the blocking calls may run on any threads at once; ids come
// from an atomic counter and nothing else changes after construction. Start
// belongs to the thread of the loop that drives its Multi.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
#include "shared/http/multi.h"
#include "shared/jsonrpc/wire.h"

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

// The reply to a call started on an event loop: the body as received and
// where the result, in compact form, sits in it (or beside it, when the
// backend's result was not compact and had to be rewritten).
struct Reply {
  std::string Body;
  std::string Storage;
  size_t Offset = 0;
  size_t Length = 0;
  bool InStorage = false;

  std::string_view Result() const {
    return InStorage ? std::string_view(Storage) : std::string_view(Body).substr(Offset, Length);
  }
};
using ReplyHandler = std::function<void(Result<Reply>)>;

class Client {
 public:
  Client(config::Config cfg, std::shared_ptr<auth::Provider> auth);

  // One call; `params` is JSON text, or nullopt for none. Returns the raw result ("" when absent).
  Result<std::string> RPC(const Context& ctx, std::string_view method, std::optional<std::string_view> params);
  Result<std::string> Initialize(const Context& ctx);
  Result<ToolsResult> ListTools(const Context& ctx);

  // One call on an event loop's `multi`, with the credential headers the
  // caller got from the provider: `done` runs on the loop's thread with the
  // result or the same errors as RPC. `ctx` names the request in the log; the
  // call ends early only through multi.Cancel, with ErrCanceled as the cause,
  // which reads "Request cancelled." like a cancelled RPC. A call that cannot
  // be made fails here, and `done` is not called.
  Result<http::Multi::TransferID> Start(http::Multi& multi, const Context& ctx, std::string_view method,
                                        std::optional<std::string_view> params,
                                        const auth::HeaderMap& auth_headers, ReplyHandler done);
  // The params of a tools/call of `name` with `arguments` (raw JSON text; empty sends {}).
  static std::string CallToolParams(std::string_view name, std::string_view arguments);

  // The HTTP client of the blocking calls. Other exchanges with the same
  // backend (the playbook at start-up) may share it, and with it the
  // connection an earlier call left open.
  const std::shared_ptr<http::Client>& HTTP() const { return http_; }

 private:
  Result<http::Request> buildRequest(const Context& ctx, std::string_view method,
                                     std::optional<std::string_view> params);
  // A call that must not run twice (not `idempotent`) and whose connection
  // was lost before the reply tells the user it may or may not have run.
  Result<http::Response> checkReply(const Context& ctx, const std::string& url,
                                    Result<http::Response> res, bool cancelled, bool idempotent);
  Result<void> decodeReply(const Context& ctx, int status, std::string& body, jsonrpc::Response& decoded,
                           jsonrpc::ResultForm form);

  config::Config cfg_;
  std::shared_ptr<auth::Provider> auth_;
  const std::string endpoint_;
  const std::string userAgent_;
  std::shared_ptr<http::Client> http_;  // for the blocking calls; see HTTP()
  std::atomic<std::int64_t> nextID_{0};
};

// The error of a call ended by `cause` (a cancellation) before it reached the
// backend: the same "Request cancelled." a cancelled exchange gives.
Error Cancelled(const Error& cause);

// Makes the client (shared by every task of a server).
std::shared_ptr<Client> New(const config::Config& cfg, std::shared_ptr<auth::Provider> auth);

}  // namespace vexa::mcp::api
