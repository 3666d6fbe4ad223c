#include "mcp/internal/server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <stop_token>
#include <utility>

#include "mcp/internal/server/revision.h"
#include "mcp/internal/server/signedout.h"
#include "mcp/internal/server/tool_result.h"
#include "mcp/internal/version/version.h"
#include "shared/core/strings.h"
#include "shared/crypto/crypto.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"
#include "shared/netutil/url.h"
#include "shared/platform/stdio.h"

namespace vexa::mcp::server {

namespace {

using jsonrpc::kInternalError;
using jsonrpc::kInvalidRequest;
using jsonrpc::kMethodNotFound;
using jsonrpc::kParseError;

constexpr std::string_view kBatchMessage =
    "vexa-mcp does not support JSON-RPC batching. Send one request per message.";
constexpr std::string_view kInvalidRequestMessage = "Invalid Request";

}  // namespace

// A request waiting for something: credentials, the provider's headers, the
// backend's reply or the stored account name.
struct Server::Call {
  enum class Kind { kToolsList, kToolsCall };
  enum class Stage { kAuth, kHeaders, kExchange, kAccount };

  std::uint64_t Serial = 0;
  std::string ID;  // compact text of the request's id
  Context Ctx;     // carries the request's tag for the log
  Kind Method = Kind::kToolsList;
  Stage At = Stage::kAuth;
  std::string Name;    // tools/call: the tool
  std::string Params;  // tools/call: the backend call's params
  std::shared_ptr<batchReply> Batch;  // the batch it came in, if any
  http::Multi::TransferID Transfer = 0;
  bool Cancelled = false;  // by the client while credentials were being resolved
  // The credentials and client the call started with: a sign-in or sign-out
  // while it waits for headers does not switch them under it.
  std::shared_ptr<auth::Provider> Provider;
  std::shared_ptr<api::Client> Client;
};

IO StdIO() {
  // Tags need 4 random bytes per request; taking them 256 at a time spares
  // the random source (and its system calls) for all but one request in 64.
  struct Pool {
    unsigned char bytes[256];
    size_t used = sizeof bytes;
  };
  auto random = [p = std::make_shared<Pool>()](unsigned char* buf, size_t size) {
    if (size > sizeof p->bytes) return false;
    if (sizeof p->bytes - p->used < size) {
      auto fresh = crypto::RandomBytes(sizeof p->bytes);
      if (!fresh) return false;
      std::memcpy(p->bytes, fresh->data(), sizeof p->bytes);
      p->used = 0;
    }
    std::memcpy(buf, p->bytes + p->used, size);
    p->used += size;
    return true;
  };
  return IO{
      platform::StdinHandle(),
      [](char* buf, size_t size) { return platform::ReadStdin(buf, size); },
      [](std::span<const std::string_view> parts) { return platform::WriteStdoutParts(parts); },
      std::move(random),
  };
}

Server::Server(config::Config cfg, IO io, Hooks hooks)
    : cfg_(std::move(cfg)),
      io_(std::move(io)),
      outbox_(io_.Write),
      hooks_(std::move(hooks)),
      signIn_(cfg_, hooks_.Resolve, hooks_.CredentialsChanged, worker_, mailbox_, outbox_) {}

Server::~Server() = default;

// ---- Start-up ----

void Server::StartUp(const Context& root) {
  auto [startup, release] = WithTimeout(root, kStartupDeadline);
  struct Releaser {
    CancelFunc f;
    ~Releaser() { f(); }
  } releaser{release};

  // Nothing else runs yet, so start-up may wait on the file and the network here.
  auto resolved = signIn_.ResolveNow();
  if (!resolved) {
    log::Warn("Starting signed out: {}", resolved.error());
    startedSignedOut_ = resolved.error();
    instructions_ = signedOutInstructions(resolved.error());
    log::Info("{} v{} ready on stdio (signed out)", kProgramName, kProgramVersion);
    return;
  }
  const std::shared_ptr<api::Client>& client = signIn_.Client();
  const std::shared_ptr<auth::Provider>& provider = signIn_.Provider();

  auto init = client->Initialize(startup);
  if (!init) {
    log::Warn(
        "Backend not reachable at startup: {}. Serving anyway; the next tool call will retry and "
        "report the real reason.",
        WithoutFullStop(init.error().Message()));
    log::Info("{} v{} ready on stdio (backend unconfirmed)", kProgramName, kProgramVersion);
    return;
  }
  checkProtocol(*init);

  instructions_ = hooks_.LoadPlaybook(startup, cfg_, provider, client->HTTP());
  log::Info("Connected to VEXA backend at {} ({})", netutil::RedactURL(cfg_.APIURL),
            provider->Describe());
  log::Info("{} v{} ready on stdio", kProgramName, kProgramVersion);
}

void Server::checkProtocol(std::string_view result) {
  std::string version;
  if (!json::DecodeObject(result, {{"protocolVersion", json::FieldKind::kString, &version}}) || version.empty()) {
    log::Debug("Backend did not report a protocol version");
    return;
  }
  if (version == kProtocolVersion) return;
  log::Warn("Backend reports MCP protocol {}, we negotiate {}. Proceeding; report this if tools behave oddly.",
            version, kProtocolVersion);
}

// ---- Requests ----

void Server::onLine(std::string_view line) {
  if (line.empty()) return;
  if (auto decoded = jsonrpc::DecodeMessage(line, msg_); !decoded) {
    if (jsonrpc::IsBatch(line) && batches_) {
      onBatch(line);
    } else if (jsonrpc::IsBatch(line)) {
      log::Warn("Rejected a JSON-RPC batch: batching is not supported");
      outbox_.RespondError({}, kInvalidRequest, kBatchMessage);
    } else {
      log::Warn("Ignoring unparseable message: {}", decoded.error());
      outbox_.RespondError({}, kParseError, "Parse error");
    }
    return;
  }
  if (!msg_.HasID) {
    onNotification(msg_);
    return;
  }
  openCall(msg_, nullptr);
}

void Server::openCall(const jsonrpc::Message& msg, std::shared_ptr<batchReply> batch) {
  auto call = std::make_unique<Call>();
  call->Serial = ++lastSerial_;
  call->ID.assign(msg.ID);
  call->Ctx = log::WithTag(root_, newTag());
  call->Batch = std::move(batch);
  // A later request with the same id owns the entry from now on.
  inflight_[call->ID] = call->Serial;
  Call& c = *call;
  calls_.emplace(c.Serial, std::move(call));
  routeByMethod(c, msg);
}

void Server::onBatch(std::string_view line) {
  auto elements = splitBatch(line);
  if (!elements) {
    log::Warn("Ignoring unparseable batch: {}", elements.error());
    outbox_.RespondError({}, kParseError, "Parse error");
    return;
  }
  if (elements->empty()) {
    outbox_.RespondError({}, kInvalidRequest, kInvalidRequestMessage);
    return;
  }
  // Notifications are handled at once; an element that is no message, and an
  // initialize (which may not come in a batch), take an error's place in the array.
  // A deque, so that messages whose views point into their own storage never move.
  std::deque<jsonrpc::Message> requests;
  std::vector<std::string> refusals;
  auto refuse = [&](std::string_view id, std::string_view message) {
    refusals.emplace_back();
    jsonrpc::AppendError(refusals.back(), id, kInvalidRequest, message);
  };
  for (const std::string& element : *elements) {
    jsonrpc::Message& msg = requests.emplace_back();
    if (element.front() != '{' || !jsonrpc::DecodeMessage(element, msg)) {
      refuse({}, kInvalidRequestMessage);
    } else if (!msg.HasID) {
      onNotification(msg);
    } else if (msg.Method == "initialize") {
      refuse(msg.ID, "initialize must not be sent in a batch");
    } else {
      continue;  // a request: kept
    }
    requests.pop_back();
  }
  log::Debug("Batch of {} message(s): {} request(s), {} refused", elements->size(), requests.size(),
             refusals.size());
  if (requests.empty() && refusals.empty()) return;  // notifications only: nothing to answer
  auto reply = std::make_shared<batchReply>(requests.size() + refusals.size());
  for (auto& refusal : refusals) {
    outbox_.RespondToBatch(*reply, std::move(refusal));
  }
  for (const auto& msg : requests) openCall(msg, reply);
}

void Server::routeByMethod(Call& call, const jsonrpc::Message& msg) {
  const std::string_view method = msg.Method;
  if (method == "tools/list") {
    call.Method = Call::Kind::kToolsList;
    toolsList(call);
    return;
  }
  if (method == "tools/call") {
    call.Method = Call::Kind::kToolsCall;
    toolsCall(call, msg.HasParams ? msg.Params : std::string_view());
    return;
  }
  // The rest is answered at once.
  const Context ctx = call.Ctx;
  const recipient to = finish(call);
  if (method == "ping") {
    outbox_.Respond(to, nlohmann::json::object());
  } else if (method == "initialize") {
    initialize(ctx, to, msg);
  } else {
    log::DebugCtx(ctx, "Unsupported method {}", method);
    outbox_.RespondError(to, kMethodNotFound, fmt::format("Method not supported: {}", method));
  }
}

void Server::initialize(const Context& ctx, const recipient& to, const jsonrpc::Message& msg) {
  // Each member is read on its own, so that a malformed one costs only itself.
  std::string requested, client_name;
  std::string_view client_info;
  if (msg.HasParams) {
    (void)json::DecodeObject(msg.Params, {{"protocolVersion", json::FieldKind::kString, &requested}});
    if (json::DecodeObject(msg.Params, {json::VerbatimField("clientInfo", &client_info)}) &&
        !client_info.empty()) {
      (void)json::DecodeObject(client_info, {{"name", json::FieldKind::kString, &client_name}});
    }
  }
  const RevisionChoice revision = ChooseRevision(requested);
  if (revision.Warn) {
    log::WarnCtx(ctx, "Client requested MCP protocol {}, which we do not know. Answering with {}.", requested,
                 revision.Answer);
  }
  host_ = HostKindFor(client_name);
  batches_ = AcceptsBatches(revision.Answer);
  log::DebugCtx(ctx, "Client {} speaks MCP {}", client_name.empty() ? "(unnamed)" : client_name, revision.Answer);

  nlohmann::json result = {
      {"protocolVersion", revision.Answer},
      {"capabilities", {{"tools", {{"listChanged", true}}}}},
      {"serverInfo", {{"name", kProgramName}, {"version", kProgramVersion}}},
  };
  if (startedSignedOut_ && host_ != HostKind::kClaudeCode) {
    result["instructions"] = signedOutInstructions(*startedSignedOut_, host_);
  } else if (!instructions_.empty()) {
    result["instructions"] = instructions_;
  }
  outbox_.Respond(to, result);
}

void Server::toolsList(Call& call) {
  signIn_.EnsureAuth([this, serial = call.Serial](AuthResult client) {
    Call* c = find(serial);
    if (c == nullptr) return;
    if (!client) {
      log::WarnCtx(c->Ctx, "tools/list while signed out: {}", client.error());
      signIn_.ServedSignedOutList();
      const recipient to = finish(*c);
      outbox_.Respond(to, signedOutCatalog());
      return;
    }
    callBackend(*c);
  });
}

void Server::toolsCall(Call& call, std::string_view params) {
  std::string arguments_storage;
  std::string_view arguments;
  if (params.empty() ||
      !json::DecodeObject(params, {{"name", json::FieldKind::kString, &call.Name},
                                   json::RawViewField("arguments", &arguments, &arguments_storage)})) {
    const recipient to = finish(call);
    outbox_.RespondError(to, kInvalidRequest, "Invalid tools/call params");
    return;
  }
  log::InfoCtx(call.Ctx, "tools/call {}", call.Name);
  call.Params = api::Client::CallToolParams(call.Name, arguments);

  signIn_.EnsureAuth([this, serial = call.Serial](AuthResult client) {
    Call* c = find(serial);
    if (c == nullptr) return;
    if (!client) {
      log::WarnCtx(c->Ctx, "tools/call {} while signed out: {}", c->Name, client.error());
      const recipient to = finish(*c);
      outbox_.Respond(to, signedOutResult(client.error(), cfg_.CredentialsPath, host_));
      return;
    }
    if (c->Name == kConnectToolName) {
      log::InfoCtx(c->Ctx, "{} called after sign-in; answering locally", c->Name);
      if (!cfg_.EnvAPIKey.empty()) {
        const recipient to = finish(*c);
        outbox_.Respond(to, connectedResult("", host_));
        return;
      }
      // The account is read from the credentials file.
      c->At = Call::Stage::kAccount;
      worker_.Run([mailbox = mailbox_, stored = hooks_.StoredAccount, cfg = cfg_,
                   provider = signIn_.Provider(), serial = c->Serial, this] {
        std::string account = stored(cfg, *provider);
        mailbox->Post([this, serial, account = std::move(account)] {
          Call* c = find(serial);
          if (c == nullptr) return;
          const recipient to = finish(*c);
          outbox_.Respond(to, connectedResult(account, host_));
        });
      });
      return;
    }
    callBackend(*c);
  });
}

void Server::callBackend(Call& call) {
  call.Provider = signIn_.Provider();
  call.Client = signIn_.Client();
  if (call.Cancelled || root_.Done()) {
    backendFailed(call, api::Cancelled(root_.Err().value_or(Error(ErrCanceled))));
    return;
  }
  if (auto ready = call.Provider->TryHeaders()) {
    if (!*ready) {
      backendFailed(call, ready->error());
      return;
    }
    startExchange(call, **ready);
    return;
  }
  // A refresh is due or under way: wait for it on the worker.
  call.At = Call::Stage::kHeaders;
  worker_.Run([mailbox = mailbox_, provider = call.Provider, serial = call.Serial, this] {
    auto headers = provider->Headers();
    mailbox->Post([this, serial, headers = std::move(headers)] {
      Call* c = find(serial);
      if (c == nullptr || c->At != Call::Stage::kHeaders) return;
      if (!headers) {
        backendFailed(*c, headers.error());
        return;
      }
      if (root_.Done()) {
        backendFailed(*c, api::Cancelled(root_.Err().value_or(Error(ErrCanceled))));
        return;
      }
      startExchange(*c, *headers);
    });
  });
}

void Server::startExchange(Call& call, const auth::HeaderMap& headers) {
  call.At = Call::Stage::kExchange;
  const bool list = call.Method == Call::Kind::kToolsList;
  auto started = call.Client->Start(*multi_, call.Ctx, list ? "tools/list" : "tools/call",
                                list ? std::nullopt : std::optional<std::string_view>(call.Params), headers,
                                [this, serial = call.Serial](Result<api::Reply> reply) {
                                  Call* c = find(serial);
                                  if (c == nullptr) return;
                                  if (!reply) {
                                    backendFailed(*c, reply.error());
                                  } else {
                                    backendReplied(*c, *reply);
                                  }
                                });
  if (!started) {
    backendFailed(call, started.error());
    return;
  }
  call.Transfer = *started;
}

void Server::backendFailed(Call& call, const Error& err) {
  // A refusal may mean a sign-in elsewhere replaced these credentials, or
  // another process refreshed them: the file is read again on the next request.
  signIn_.Refused(call.Provider, err);
  if (call.Method == Call::Kind::kToolsList) {
    log::WarnCtx(call.Ctx, "tools/list failed: {}", err);
    outbox_.RespondError(finish(call), kInternalError, err.Message());
    return;
  }
  log::WarnCtx(call.Ctx, "tools/call {} failed: {}", call.Name, err);
  outbox_.Respond(finish(call), toolTextResult("VEXA error: " + err.Message(), true));
}

void Server::backendReplied(Call& call, const api::Reply& reply) {
  if (call.Method == Call::Kind::kToolsList) signIn_.ServedLiveList(call.Client);
  const recipient to = finish(call);
  outbox_.RespondRaw(to, reply.Result());
}

void Server::onNotification(const jsonrpc::Message& msg) {
  if (msg.Method != "notifications/cancelled") {
    log::Debug("notification {}", msg.Method);
    return;
  }
  std::string_view request_id;
  std::string storage;
  bool has_request_id = false;
  if (!msg.HasParams ||
      !json::DecodeObject(msg.Params, {json::RawViewField("requestId", &request_id, &storage, &has_request_id)}) ||
      !has_request_id) {
    log::Debug("cancelled notification without a requestId; ignoring");
    return;
  }
  auto entry = inflight_.find(std::string(request_id));
  Call* call = entry == inflight_.end() ? nullptr : find(entry->second);
  if (call == nullptr) {
    log::Debug("cancel for unknown request {}; already done", request_id);
    return;
  }
  log::Info("Cancelled request {} at the client's request", request_id);
  cancel(*call);
}

void Server::cancel(Call& call) {
  switch (call.At) {
    case Call::Stage::kAuth:
      // Decided once the credentials are known: a signed-out answer needs no backend.
      call.Cancelled = true;
      return;
    case Call::Stage::kHeaders:
      backendFailed(call, api::Cancelled(Error(ErrCanceled)));
      return;
    case Call::Stage::kExchange:
      // Ends the exchange and closes its connection; its handler answers at once.
      multi_->Cancel(call.Transfer, Error(ErrCanceled));
      return;
    case Call::Stage::kAccount:
      return;  // answered from the file, nothing to stop
  }
}

void Server::cancelAll() {
  std::vector<std::uint64_t> serials;
  serials.reserve(calls_.size());
  for (const auto& [serial, call] : calls_) serials.push_back(serial);
  for (auto serial : serials) {
    if (Call* c = find(serial)) cancel(*c);
  }
}

Server::Call* Server::find(std::uint64_t serial) {
  auto it = calls_.find(serial);
  return it == calls_.end() ? nullptr : it->second.get();
}

recipient Server::finish(Call& call) {
  recipient to{std::move(call.ID), std::move(call.Batch)};
  // Whatever entry the id text has goes, also one a later request with the same id made.
  inflight_.erase(to.ID);
  calls_.erase(call.Serial);
  return to;
}

std::string Server::newTag() {
  unsigned char bytes[4];
  if (!io_.Random || !io_.Random(bytes, sizeof bytes)) return "req";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// ---- The loop ----

void Server::abandonAll() {
  std::vector<std::uint64_t> serials;
  for (const auto& [serial, call] : calls_) serials.push_back(serial);
  for (auto serial : serials) {
    Call* c = find(serial);
    if (c == nullptr) continue;
    if (c->At == Call::Stage::kExchange) {
      multi_->Cancel(c->Transfer, Error(ErrCanceled));
    } else {
      backendFailed(*c, api::Cancelled(Error(ErrCanceled)));
    }
  }
}

void Server::readInput(lineReader& reader, platform::InputPump& pump, std::optional<Error>& read_error) {
  auto space = reader.Space();
  auto got = pump.Take(space.data(), space.size());
  if (!got) {
    read_error = got.error();
    inputOpen_ = false;
    return;
  }
  if (!*got) return;  // nothing yet
  reader.Commit(**got);
  while (auto line = reader.Next()) {
    if (line->TooLong) {
      // Holding it would take unbounded memory; the session goes on without it.
      log::Warn("Skipped a message larger than {} bytes ({}) with its line end; it was not read",
                jsonrpc::kMaxMessageBytes, SizeText(jsonrpc::kMaxMessageBytes));
      outbox_.RespondError(
          {}, kParseError,
          fmt::format("Message too large: vexa-mcp reads messages of at most {} bytes ({}) "
                      "with the line end.",
                      jsonrpc::kMaxMessageBytes, SizeText(jsonrpc::kMaxMessageBytes)));
      continue;
    }
    onLine(line->Text);
  }
  if (reader.Ended()) {
    inputOpen_ = false;
    log::Info("Client closed the connection; shutting down");
  }
}

Result<void> Server::Serve(const Context& root) {
  root_ = root;
  if (!mailbox_) {
    auto waker = platform::Waker::Make();
    if (!waker)
      return Fail(Wrapf(waker.error(), "could not start the message loop: {}", waker.error()));
    mailbox_ = std::make_shared<mailbox>(std::move(*waker));
  }
  if (!poller_) {
    auto poller = platform::Poller::Make();
    if (!poller)
      return Fail(Wrapf(poller.error(), "could not start the message loop: {}", poller.error()));
    poller_ = std::move(*poller);
  }
  if (!multi_) multi_ = std::make_unique<http::Multi>(kBackendTimeout, *poller_);
  platform::Waker& waker = mailbox_->Waker();
  platform::InputPump pump(io_.Input, io_.Read, waker);
  inputOpen_ = true;
  // Without a handle to wait on (Windows), the pump wakes the loop when input arrives.
  const std::intptr_t input = pump.PollHandle();
  poller_->Watch(waker.Handle(), platform::kPollIn);
  if (input != -1) poller_->Watch(input, platform::kPollIn);
  // A signal cancels every request's backend call but does not end the loop.
  std::stop_callback on_cancel(root.StopToken(), [this] { post([this] { cancelAll(); }); });

  lineReader reader;
  std::optional<Error> read_error;
  std::optional<Context::Clock::time_point> drain_until;
  std::vector<platform::PollItem> ready;
  for (;;) {
    mailbox_->RunPosted();
    // Exchanges started in the last round go out before the wait.
    if (multi_->TimeoutMs() == 0) multi_->Perform({});
    if (!inputOpen_) {
      if (!drain_until) {
        drain_until = Context::Clock::now() + drainLimit_;
        if (input != -1) poller_->Watch(input, 0);
      }
      if (!calls_.empty() && Context::Clock::now() >= *drain_until) {
        log::Warn("{} request(s) still unanswered well after the input ended; cancelling them", calls_.size());
        abandonAll();
      }
      if (calls_.empty()) break;
    }
    outbox_.Flush();

    if (signIn_.WatchesFile() && Context::Clock::now() >= signIn_.NextLook()) signIn_.LookAtFile();
    int timeout = multi_->TimeoutMs();
    if (signIn_.WatchesFile() && !drain_until) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(signIn_.NextLook() - Context::Clock::now())
              .count();
      const int bound =
          static_cast<int>(std::clamp<long long>(left, 0, signIn::kCredentialsLook.count() * 1000));
      timeout = timeout < 0 ? bound : std::min(timeout, bound);
    }
    if (drain_until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until - Context::Clock::now()).count();
      const int bound = static_cast<int>(std::max<long long>(left, 0));
      timeout = timeout < 0 ? bound : std::min(timeout, bound);
    }
    ready.clear();
    if (auto waited = poller_->Wait(timeout, ready); !waited) {
      read_error = waited.error();
      break;
    }
    bool input_ready = input == -1;
    for (const auto& item : ready) {
      if (item.Handle == waker.Handle()) waker.Drain();
      if (item.Handle == input) input_ready = true;
    }
    if (inputOpen_ && input_ready) readInput(reader, pump, read_error);
    multi_->Perform(ready);
  }
  outbox_.Flush();
  poller_->Watch(waker.Handle(), 0);
  if (input != -1) poller_->Forget(input);
  // What the worker still hands back now has nobody to answer.
  mailbox_->Close();
  if (read_error) return Fail(Wrapf(*read_error, "stdio read failed: {}", *read_error));
  return {};
}

}  // namespace vexa::mcp::server
