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

  std::uint64_t serial = 0;
  std::string id;  // compact text of the request's id
  Context ctx;     // carries the request's tag for the log
  Kind kind = Kind::kToolsList;
  Stage stage = Stage::kAuth;
  std::string name;    // tools/call: the tool
  std::string params;  // tools/call: the backend call's params
  std::shared_ptr<batchReply> batch;  // the batch it came in, if any
  http::Multi::TransferID transfer = 0;
  bool cancelled = false;  // by the client while credentials were being resolved
  // The credentials and client the call started with: a sign-in or sign-out
  // while it waits for headers does not switch them under it.
  std::shared_ptr<auth::Provider> provider;
  std::shared_ptr<api::Client> client;
};

IO StdIO() {
  // Tags need 4 random bytes per request; taking them 256 at a time spares
  // the random source (and its system calls) for all but one request in 64.
  struct pool {
    unsigned char bytes[256];
    size_t used = sizeof bytes;
  };
  auto random = [p = std::make_shared<pool>()](unsigned char* buf, size_t size) {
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
      outbox_(io_.write),
      hooks_(std::move(hooks)),
      signIn_(cfg_, hooks_.resolve, hooks_.credentialsChanged, worker_, mailbox_, outbox_) {}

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
        WithoutFullStop(init.error().message()));
    log::Info("{} v{} ready on stdio (backend unconfirmed)", kProgramName, kProgramVersion);
    return;
  }
  checkProtocol(*init);

  instructions_ = hooks_.loadPlaybook(startup, cfg_, provider, client->HTTP());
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
  if (!msg_.has_id) {
    onNotification(msg_);
    return;
  }
  openCall(msg_, nullptr);
}

void Server::openCall(const jsonrpc::Message& msg, std::shared_ptr<batchReply> batch) {
  auto call = std::make_unique<Call>();
  call->serial = ++lastSerial_;
  call->id.assign(msg.id);
  call->ctx = log::WithTag(root_, newTag());
  call->batch = std::move(batch);
  // A later request with the same id owns the entry from now on.
  inflight_[call->id] = call->serial;
  Call& c = *call;
  calls_.emplace(c.serial, std::move(call));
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
    } else if (!msg.has_id) {
      onNotification(msg);
    } else if (msg.method == "initialize") {
      refuse(msg.id, "initialize must not be sent in a batch");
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
  const std::string_view method = msg.method;
  if (method == "tools/list") {
    call.kind = Call::Kind::kToolsList;
    toolsList(call);
    return;
  }
  if (method == "tools/call") {
    call.kind = Call::Kind::kToolsCall;
    toolsCall(call, msg.has_params ? msg.params : std::string_view());
    return;
  }
  // The rest is answered at once.
  const Context ctx = call.ctx;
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
  if (msg.has_params) {
    (void)json::DecodeObject(msg.params, {{"protocolVersion", json::FieldKind::kString, &requested}});
    if (json::DecodeObject(msg.params, {json::VerbatimField("clientInfo", &client_info)}) &&
        !client_info.empty()) {
      (void)json::DecodeObject(client_info, {{"name", json::FieldKind::kString, &client_name}});
    }
  }
  const RevisionChoice revision = ChooseRevision(requested);
  if (revision.warn) {
    log::WarnCtx(ctx, "Client requested MCP protocol {}, which we do not know. Answering with {}.", requested,
                 revision.answer);
  }
  host_ = HostKindFor(client_name);
  batches_ = AcceptsBatches(revision.answer);
  log::DebugCtx(ctx, "Client {} speaks MCP {}", client_name.empty() ? "(unnamed)" : client_name, revision.answer);

  nlohmann::json result = {
      {"protocolVersion", revision.answer},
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
  signIn_.EnsureAuth([this, serial = call.serial](AuthResult client) {
    Call* c = find(serial);
    if (c == nullptr) return;
    if (!client) {
      log::WarnCtx(c->ctx, "tools/list while signed out: {}", client.error());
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
      !json::DecodeObject(params, {{"name", json::FieldKind::kString, &call.name},
                                   json::RawViewField("arguments", &arguments, &arguments_storage)})) {
    const recipient to = finish(call);
    outbox_.RespondError(to, kInvalidRequest, "Invalid tools/call params");
    return;
  }
  log::InfoCtx(call.ctx, "tools/call {}", call.name);
  call.params = api::Client::CallToolParams(call.name, arguments);

  signIn_.EnsureAuth([this, serial = call.serial](AuthResult client) {
    Call* c = find(serial);
    if (c == nullptr) return;
    if (!client) {
      log::WarnCtx(c->ctx, "tools/call {} while signed out: {}", c->name, client.error());
      const recipient to = finish(*c);
      outbox_.Respond(to, signedOutResult(client.error(), cfg_.CredentialsPath, host_));
      return;
    }
    if (c->name == kConnectToolName) {
      log::InfoCtx(c->ctx, "{} called after sign-in; answering locally", c->name);
      if (!cfg_.EnvAPIKey.empty()) {
        const recipient to = finish(*c);
        outbox_.Respond(to, connectedResult("", host_));
        return;
      }
      // The account is read from the credentials file.
      c->stage = Call::Stage::kAccount;
      worker_.Run([mailbox = mailbox_, stored = hooks_.storedAccount, cfg = cfg_,
                   provider = signIn_.Provider(), serial = c->serial, this] {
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
  call.provider = signIn_.Provider();
  call.client = signIn_.Client();
  if (call.cancelled || root_.Done()) {
    backendFailed(call, api::Cancelled(root_.Err().value_or(Error(ErrCanceled))));
    return;
  }
  if (auto ready = call.provider->TryHeaders()) {
    if (!*ready) {
      backendFailed(call, ready->error());
      return;
    }
    startExchange(call, **ready);
    return;
  }
  // A renewal is due or under way: wait for it on the worker.
  call.stage = Call::Stage::kHeaders;
  worker_.Run([mailbox = mailbox_, provider = call.provider, serial = call.serial, this] {
    auto headers = provider->Headers();
    mailbox->Post([this, serial, headers = std::move(headers)] {
      Call* c = find(serial);
      if (c == nullptr || c->stage != Call::Stage::kHeaders) return;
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
  call.stage = Call::Stage::kExchange;
  const bool list = call.kind == Call::Kind::kToolsList;
  auto started = call.client->Start(*multi_, call.ctx, list ? "tools/list" : "tools/call",
                                list ? std::nullopt : std::optional<std::string_view>(call.params), headers,
                                [this, serial = call.serial](Result<api::Reply> reply) {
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
  call.transfer = *started;
}

void Server::backendFailed(Call& call, const Error& err) {
  // A refusal may mean a sign-in elsewhere replaced these credentials, or
  // another process renewed them: the file is read again on the next request.
  signIn_.Refused(call.provider, err);
  if (call.kind == Call::Kind::kToolsList) {
    log::WarnCtx(call.ctx, "tools/list failed: {}", err);
    outbox_.RespondError(finish(call), kInternalError, err.message());
    return;
  }
  log::WarnCtx(call.ctx, "tools/call {} failed: {}", call.name, err);
  outbox_.Respond(finish(call), toolTextResult("VEXA error: " + err.message(), true));
}

void Server::backendReplied(Call& call, const api::Reply& reply) {
  if (call.kind == Call::Kind::kToolsList) signIn_.ServedLiveList(call.client);
  const recipient to = finish(call);
  outbox_.RespondRaw(to, reply.Result());
}

void Server::onNotification(const jsonrpc::Message& msg) {
  if (msg.method != "notifications/cancelled") {
    log::Debug("notification {}", msg.method);
    return;
  }
  std::string_view request_id;
  std::string storage;
  bool has_request_id = false;
  if (!msg.has_params ||
      !json::DecodeObject(msg.params, {json::RawViewField("requestId", &request_id, &storage, &has_request_id)}) ||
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
  switch (call.stage) {
    case Call::Stage::kAuth:
      // Decided once the credentials are known: a signed-out answer needs no backend.
      call.cancelled = true;
      return;
    case Call::Stage::kHeaders:
      backendFailed(call, api::Cancelled(Error(ErrCanceled)));
      return;
    case Call::Stage::kExchange:
      // Ends the exchange and closes its connection; its handler answers at once.
      multi_->Cancel(call.transfer, Error(ErrCanceled));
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
  recipient to{std::move(call.id), std::move(call.batch)};
  // Whatever entry the id text has goes, also one a later request with the same id made.
  inflight_.erase(to.ID);
  calls_.erase(call.serial);
  return to;
}

std::string Server::newTag() {
  unsigned char bytes[4];
  if (!io_.random || !io_.random(bytes, sizeof bytes)) return "req";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// ---- The loop ----

void Server::abandonAll() {
  std::vector<std::uint64_t> serials;
  for (const auto& [serial, call] : calls_) serials.push_back(serial);
  for (auto serial : serials) {
    Call* c = find(serial);
    if (c == nullptr) continue;
    if (c->stage == Call::Stage::kExchange) {
      multi_->Cancel(c->transfer, Error(ErrCanceled));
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
    if (line->tooLong) {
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
    onLine(line->text);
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
  platform::InputPump pump(io_.input, io_.read, waker);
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
      if (item.handle == waker.Handle()) waker.Drain();
      if (item.handle == input) input_ready = true;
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
