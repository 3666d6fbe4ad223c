// The MCP server: newline-delimited JSON-RPC 2.0 on standard input and
// output, requests forwarded to the backend, a signed-out mode that offers
// only the connect tool, and the switch to live tools as soon as credentials
// appear.
//
// One thread runs the server on an event loop: it waits on the input, every
// backend exchange (one http::Multi) and a waker at once, decodes each line,
// starts the backend call a request needs and writes each answer when its
// call ends, so any number of requests are in flight without a thread each.
// Work that may block (resolving credentials, refreshing a token, reading the
// credentials file) runs on a Worker and hands its outcome back through the
// waker. Answers that are ready in the same round leave in one write.
//
// This file holds the entry points (Run, the `serve` command; Server::StartUp;
// the message loop Server::Serve) and the requests; what goes out to the
// client is outbox.h's, the sign-in state signin.h's, the hand-back from the
// worker mailbox.h's.
//
// Thread safety: a Server belongs to the thread that runs it. The root
// context may be cancelled from any thread (a signal): that cancels every
// request's backend call, as the client's notifications/cancelled does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/internal/api/client.h"
#include "mcp/internal/config/config.h"
#include "mcp/internal/server/batch.h"
#include "mcp/internal/server/lines.h"
#include "mcp/internal/server/mailbox.h"
#include "mcp/internal/server/outbox.h"
#include "mcp/internal/server/signedout.h"
#include "mcp/internal/server/signin.h"
#include "mcp/internal/server/worker.h"
#include "shared/auth/provider.h"
#include "shared/core/context.h"
#include "shared/core/error.h"
#include "shared/http/multi.h"
#include "shared/jsonrpc/wire.h"
#include "shared/platform/files.h"
#include "shared/platform/input.h"
#include "shared/platform/poll.h"
#include "shared/platform/poller.h"

namespace vexa::mcp::server {

// The `serve` command: a Server on standard input and output with the real
// hooks, started up and then serving until the input ends.
Result<void> Run(const Context& root, config::Config cfg);

// The server's streams and its random source.
struct IO {
  std::intptr_t Input = -1;  // what `read` reads from; waited on where the OS allows
  platform::ReadFunc Read;   // blocks until there is input; 0 is its end
  WriteFunc Write;
  // Fills the buffer with cryptographically random bytes; false on failure.
  std::function<bool(unsigned char* buf, size_t size)> Random;
};
// Standard input and output, and the system's cryptographic random source.
IO StdIO();

// The outside world the server turns credentials into a backend with. Each
// may block; the server calls them on its worker or before serving.
struct Hooks {
  // Usable credentials from the environment or the credentials file (see signin.h).
  ResolveFunc Resolve;
  // Left empty, the server does not watch the credentials file.
  CredentialsChangedFunc CredentialsChanged;
  // The account name of the provider's current credentials, or empty text.
  std::function<std::string(const config::Config&, auth::Provider&)> StoredAccount;
  // The playbook text, or empty text; never fails. `http` is the API client's,
  // to share its connection to the backend.
  std::function<std::string(const Context&, const config::Config&, std::shared_ptr<auth::Provider>,
                            std::shared_ptr<http::Client> http)>
      LoadPlaybook;
};
// The real ones: Resolve, the credentials file, the playbook store.
Hooks DefaultHooks();

class Server {
 public:
  static constexpr std::chrono::seconds kStartupDeadline{10};
  // Each backend exchange is bounded by this, on top of the request's own cancellation.
  static constexpr std::chrono::seconds kBackendTimeout{120};
  // How long requests still running may take once the input has ended: nobody
  // may read their answers, so they are cancelled after this.
  static constexpr std::chrono::seconds kDrainAfterInput{10};

  Server(config::Config cfg, IO io, Hooks hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start-up, before serving: the credentials, the backend's initialize and
  // the playbook, under the 10-second deadline. Whatever fails, the server
  // serves anyway (signed out, or with the backend unconfirmed).
  void StartUp(const Context& root);
  // The message loop on `root`: returns at the end of the input, after every
  // request in flight has been answered (those still running 10 seconds later
  // are cancelled), or fails with "stdio read failed: ..." when the input
  // cannot be read, or "could not start the message loop: ..." when its
  // waker or poller cannot be made.
  Result<void> Serve(const Context& root);

  const std::string& Instructions() const { return instructions_; }
  // Shortens kDrainAfterInput, for tests.
  void SetDrainLimit(std::chrono::milliseconds limit) { drainLimit_ = limit; }

 private:
  struct Call;
  using AuthResult = signIn::AuthResult;

  // ---- Start-up ----
  void checkProtocol(std::string_view result);

  // ---- Requests ----
  // Incoming: one line of input arrived; decodes it and routes it.
  void onLine(std::string_view line);
  // Makes the request's Call and enters it in the in-flight table: answered
  // at once, or kept in flight until it is.
  void openCall(const jsonrpc::Message& msg, std::shared_ptr<batchReply> batch);
  // Incoming batch, under the one revision that has them: a batch's requests
  // run as usual and their answers go out together as one array.
  void onBatch(std::string_view line);
  // Picks the handler by the request's method.
  void routeByMethod(Call& call, const jsonrpc::Message& msg);
  void initialize(const Context& ctx, const recipient& to, const jsonrpc::Message& msg);
  void toolsList(Call& call);
  void toolsCall(Call& call, std::string_view params);
  // Gets the provider's headers (on the worker when that may block), then
  // starts the call's backend exchange.
  void callBackend(Call& call);
  void startExchange(Call& call, const auth::HeaderMap& headers);
  void backendFailed(Call& call, const Error& err);
  void backendReplied(Call& call, const api::Reply& reply);
  // Handles an incoming notification, one the client sent (the sign-in state
  // sends notifications/tools/list_changed); only notifications/cancelled does anything.
  void onNotification(const jsonrpc::Message& msg);
  void cancel(Call& call);
  void cancelAll();
  Call* find(std::uint64_t serial);
  // Leaves the in-flight table and the calls in progress; the answer follows,
  // to whom this returns.
  recipient finish(Call& call);
  std::string newTag();

  // ---- The loop ----
  void post(std::function<void()> task) { mailbox_->Post(std::move(task)); }
  void readInput(lineReader& reader, platform::InputPump& pump, std::optional<Error>& read_error);
  // Answers every request still waiting with the cancellation message.
  void abandonAll();

  const config::Config cfg_;
  IO io_;
  outbox outbox_;  // writes with io_.write
  Hooks hooks_;
  std::string instructions_;  // set before serving; read only afterwards
  // Why the server started signed out, for the instructions of hosts other
  // than Claude Code; set before serving, read only afterwards.
  std::optional<Error> startedSignedOut_;
  // The kind of the host that sent the last initialize: the texts follow it.
  HostKind host_ = HostKind::kClaudeCode;
  // Whether the revision answered to the last initialize lets the client send batches.
  bool batches_ = false;
  Context root_;
  std::chrono::milliseconds drainLimit_ = kDrainAfterInput;

  std::shared_ptr<mailbox> mailbox_;  // made when the loop starts
  std::unique_ptr<platform::Poller> poller_;
  std::unique_ptr<http::Multi> multi_;
  bool inputOpen_ = false;

  signIn signIn_;

  // Requests in flight: the id text a cancel names, and the calls waiting for
  // something (credentials, headers, the backend), by serial number.
  std::unordered_map<std::string, std::uint64_t> inflight_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Call>> calls_;
  std::uint64_t lastSerial_ = 0;
  jsonrpc::Message msg_;  // reused for every line

  Worker worker_;
};

}  // namespace vexa::mcp::server
