// The MCP server: newline-delimited JSON-RPC 2.0 on standard input and
// output, requests forwarded to the backend, a signed-out mode that offers
// only the connect tool, and the switch to live tools as soon as credentials
// appear.
//
// The reading thread decodes each line and starts one task per request (any
// number at once); notifications are handled on the reading thread. Every
// message written goes through one buffered writer under `outMu`, one whole
// message at a time, flushed at once.
//
// Thread safety: a Server is shared by its reading thread and its request
// tasks. It holds three locks, `authMu` (backend client, provider, signed-out
// flag), `outMu` (output) and `inflightMu` (the in-flight table); no two are
// ever held at once, and `authMu` is never held across a network call or a
// write.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/internal/config/config.h"
#include "mcp/internal/server/lines.h"
#include "mcp/internal/server/signedout.h"
#include "shared/auth/provider.h"
#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::mcp::server {

class batchReply;
class taskGroup;

// Runs the `serve` command on standard input and output until the input ends.
Result<void> Run(const Context& root);

// What the handlers need of the backend client. Errors carry text for the user.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::string> Initialize(const Context& ctx) = 0;
  virtual Result<std::string> ListToolsRaw(const Context& ctx) = 0;
  virtual Result<std::string> CallTool(const Context& ctx, std::string_view name, std::string_view arguments) = 0;
};

// The server's streams and its random source.
struct IO {
  ReadFunc read;
  WriteFunc write;
  // Fills the buffer with cryptographically random bytes; false on failure.
  std::function<bool(unsigned char* buf, size_t size)> random;
};
// Standard input and output, and the system's cryptographic random source.
IO StdIO();

// The outside world the server turns credentials into a backend with.
struct Hooks {
  // Usable credentials from the environment or the credentials file; no network.
  std::function<Result<std::shared_ptr<auth::Provider>>(const config::Config&)> resolve;
  // The backend client for those credentials.
  std::function<std::shared_ptr<Backend>(const config::Config&, std::shared_ptr<auth::Provider>)> newBackend;
  // The account name of the provider's current credentials, or empty text.
  std::function<std::string(const config::Config&, auth::Provider&)> storedAccount;
  // The playbook text, or empty text; never fails.
  std::function<std::string(const Context&, const config::Config&, std::shared_ptr<auth::Provider>)> loadPlaybook;
};
// The real ones: Resolve, the backend client, the credentials file, the playbook store.
Hooks DefaultHooks();

class Server {
 public:
  static constexpr std::chrono::seconds kStartupDeadline{10};

  Server(config::Config cfg, IO io, Hooks hooks);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up under the 10-second deadline (credentials, the backend's
  // initialize, the playbook), then the message loop on `root`.
  Result<void> run(const Context& root);
  // The message loop: returns at the end of the input, after every request
  // task has written its response, or fails with "stdio read failed: ...".
  Result<void> serve(const Context& ctx);

  // The backend client, made from credentials on first success; the error
  // says why there are no usable credentials.
  Result<std::shared_ptr<Backend>> ensureAuth();
  // The signed-in account's name, or empty text.
  std::string account();
  const std::string& instructions() const { return instructions_; }

 private:
  struct rpcError {
    int code;
    std::string message;
  };

  void handle(const Context& ctx, std::string_view jsonrpc, std::string_view id, std::string_view method,
              const std::optional<std::string>& params);
  void initialize(const Context& ctx, std::string_view id,
                  const std::optional<std::string>& params);
  void toolsList(const Context& ctx, std::string_view id);
  void toolsCall(const Context& ctx, std::string_view id, const std::optional<std::string>& params);
  void checkProtocol(std::string_view result);
  void notifyToolsChanged();
  void notify(std::string_view jsonrpc, std::string_view id, std::string_view method,
              const std::optional<std::string>& params);
  // Starts the task that handles one request; its response goes into `batch`
  // when it belongs to one.
  void start(const Context& ctx, taskGroup& tasks, std::string jsonrpc, std::string id,
             std::string method, std::optional<std::string> params,
             std::shared_ptr<batchReply> batch);
  void serveBatch(const Context& ctx, taskGroup& tasks, std::string_view line);

  // The responses go out on their own, or into the batch that `ctx` carries.
  void respond(const Context& ctx, std::string_view id, const nlohmann::json& result);
  void respondRaw(const Context& ctx, std::string_view id, std::string_view result);
  void respondError(const Context& ctx, std::string_view id, int code, std::string_view message);
  void write(const Context& ctx, std::string_view jsonrpc, std::string_view id,
             const std::string_view* result, const rpcError* error);
  void writeRaw(const Context& ctx, std::string_view jsonrpc, std::string_view id,
                const std::string_view* result, const rpcError* error);
  void deliver(const Context& ctx, std::string message);
  Result<std::string> encode(std::string_view jsonrpc, std::string_view id, const std::string_view* result,
                             const rpcError* error);
  void emitNotification(std::string_view method);
  void emit(std::string_view message);

  void track(const std::string& id, CancelFunc cancel);
  void untrack(const std::string& id);
  bool cancel(const std::string& id);
  std::string newTag();

  const config::Config cfg_;
  IO io_;
  Hooks hooks_;
  std::string instructions_;  // set before serving; read only afterwards
  // Why the server started signed out, for the instructions of hosts other
  // than Claude Code; set before serving, read only afterwards.
  std::optional<Error> startedSignedOut_;
  // The kind of the host that sent the last initialize; texts follow it.
  std::atomic<HostKind> host_{HostKind::kClaudeCode};
  // Whether the revision answered to the last initialize lets the client send batches.
  std::atomic<bool> batches_{false};

  std::mutex authMu_;
  std::shared_ptr<Backend> client_;
  std::shared_ptr<auth::Provider> auth_;
  bool servedSignedOut_ = false;

  std::mutex outMu_;
  bufferedWriter out_;

  std::mutex inflightMu_;
  std::unordered_map<std::string, CancelFunc> inflight_;
};

// True when the first character other than space, tab, CR and LF is "[".
bool isBatch(std::string_view line);

}  // namespace vexa::mcp::server
