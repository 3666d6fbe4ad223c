#include "mcp/internal/server/server.h"

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <utility>

#include "mcp/internal/server/batch.h"
#include "mcp/internal/server/revision.h"
#include "mcp/internal/server/signedout.h"
#include "mcp/internal/server/tasks.h"
#include "mcp/internal/version/version.h"
#include "shared/crypto/crypto.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"
#include "shared/platform/stdio.h"

namespace vexa::mcp::server {

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInternalError = -32603;

constexpr std::string_view kBatchMessage =
    "vexa-mcp does not support JSON-RPC batching. Send one request per message.";
constexpr std::string_view kEncodeFailedMessage = "vexa-mcp could not encode the response to this request.";
constexpr std::string_view kInvalidRequestMessage = "Invalid Request";

// The context value under which a request of a batch carries the batch's reply.
constexpr char kBatchKey = 0;

// One message as read from the client; id and params hold compact JSON text.
struct incoming {
  std::string jsonrpc;
  std::string id;
  bool has_id = false;
  std::string method;
  std::optional<std::string> params;
};

Result<incoming> decodeIncoming(std::string_view line) {
  incoming msg;
  std::string params;
  bool has_params = false;
  auto r = json::DecodeObject(line, {{"jsonrpc", json::FieldKind::kString, &msg.jsonrpc},
                                     {"id", json::FieldKind::kRaw, &msg.id, &msg.has_id},
                                     {"method", json::FieldKind::kString, &msg.method},
                                     {"params", json::FieldKind::kRaw, &params, &has_params}});
  if (!r) return Fail(r.error());
  if (has_params) msg.params = std::move(params);
  return msg;
}

nlohmann::json toolErrorResult(std::string text) {
  return nlohmann::json{
      {"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})},
      {"isError", true},
  };
}

}  // namespace

bool isBatch(std::string_view line) {
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '[';
  }
  return false;
}

IO StdIO() {
  return IO{
      [](char* buf, size_t size) { return platform::ReadStdin(buf, size); },
      [](std::string_view data) { return platform::WriteStdout(data); },
      [](unsigned char* buf, size_t size) {
        auto bytes = crypto::RandomBytes(size);
        if (!bytes) return false;
        std::memcpy(buf, bytes->data(), size);
        return true;
      },
  };
}

Server::Server(config::Config cfg, IO io, Hooks hooks)
    : cfg_(std::move(cfg)), io_(std::move(io)), hooks_(std::move(hooks)), out_(io_.write) {}

// ---- Start-up and sign-in state ----

Result<void> Server::run(const Context& root) {
  auto [startup, release] = WithTimeout(root, kStartupDeadline);
  struct Releaser {
    CancelFunc f;
    ~Releaser() { f(); }
  } releaser{release};

  auto client = ensureAuth();
  if (!client) {
    log::Warn("Starting signed out: {}", client.error());
    startedSignedOut_ = client.error();
    instructions_ = signedOutInstructions(client.error());
    log::Info("{} v{} ready on stdio (signed out)", kProgramName, kProgramVersion);
    return serve(root);
  }

  auto init = (*client)->Initialize(startup);
  if (!init) {
    log::Warn(
        "Backend not reachable at startup: {}. Serving anyway; the next tool call will retry and report the "
        "real reason.",
        init.error());
    log::Info("{} v{} ready on stdio (backend unconfirmed)", kProgramName, kProgramVersion);
    return serve(root);
  }
  checkProtocol(*init);

  std::shared_ptr<auth::Provider> provider;
  {
    std::lock_guard lock(authMu_);
    provider = auth_;
  }
  instructions_ = hooks_.loadPlaybook(startup, cfg_, provider);
  log::Info("Connected to VEXA backend at {} ({})", cfg_.APIURL, provider->Describe());
  log::Info("{} v{} ready on stdio", kProgramName, kProgramVersion);
  return serve(root);
}

Result<std::shared_ptr<Backend>> Server::ensureAuth() {
  std::shared_ptr<Backend> client;
  std::shared_ptr<auth::Provider> provider;
  bool served_signed_out = false;
  {
    std::lock_guard lock(authMu_);
    if (client_) return client_;
    auto resolved = hooks_.resolve(cfg_);
    if (!resolved) return Fail(resolved.error());
    auth_ = std::move(*resolved);
    client_ = hooks_.newBackend(cfg_, auth_);
    served_signed_out = std::exchange(servedSignedOut_, false);
    client = client_;
    provider = auth_;
  }
  if (served_signed_out) {
    log::Info("Credentials appeared ({}); VEXA tools are live", provider->Describe());
    notifyToolsChanged();
  }
  return client;
}

std::string Server::account() {
  if (!cfg_.EnvAPIKey.empty()) return "";
  std::shared_ptr<auth::Provider> provider;
  {
    std::lock_guard lock(authMu_);
    provider = auth_;
  }
  if (!provider) return "";
  return hooks_.storedAccount(cfg_, *provider);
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

void Server::notifyToolsChanged() { emitNotification("notifications/tools/list_changed"); }

// ---- Method handlers ----

void Server::handle(const Context& ctx, std::string_view /*jsonrpc*/, std::string_view id, std::string_view method,
                    const std::optional<std::string>& params) {
  if (method == "ping") {
    respond(ctx, id, nlohmann::json::object());
  } else if (method == "initialize") {
    initialize(ctx, id, params);
  } else if (method == "tools/list") {
    toolsList(ctx, id);
  } else if (method == "tools/call") {
    toolsCall(ctx, id, params);
  } else {
    log::DebugCtx(ctx, "Unsupported method {}", method);
    respondError(ctx, id, kMethodNotFound, fmt::format("Method not supported: {}", method));
  }
}

void Server::initialize(const Context& ctx, std::string_view id,
                        const std::optional<std::string>& params) {
  // Each member is read on its own, so that a malformed one costs only itself.
  std::string requested;
  std::string client_info;
  std::string client_name;
  if (params) {
    (void)json::DecodeObject(*params, {{"protocolVersion", json::FieldKind::kString, &requested}});
    if (json::DecodeObject(*params, {{"clientInfo", json::FieldKind::kRaw, &client_info}}) &&
        !client_info.empty()) {
      (void)json::DecodeObject(client_info, {{"name", json::FieldKind::kString, &client_name}});
    }
  }
  const RevisionChoice revision = ChooseRevision(requested);
  if (revision.warn) {
    log::WarnCtx(ctx, "Client requested MCP protocol {}, which we do not know. Answering with {}.",
                 requested, revision.answer);
  }
  const HostKind host = HostKindFor(client_name);
  host_.store(host);
  batches_.store(AcceptsBatches(revision.answer));
  log::DebugCtx(ctx, "Client {} speaks MCP {}", client_name.empty() ? "(unnamed)" : client_name,
                revision.answer);

  nlohmann::json result = {
      {"protocolVersion", revision.answer},
      {"capabilities", {{"tools", {{"listChanged", true}}}}},
      {"serverInfo", {{"name", kProgramName}, {"version", kProgramVersion}}},
  };
  if (startedSignedOut_ && host != HostKind::kClaudeCode) {
    result["instructions"] = signedOutInstructions(*startedSignedOut_, host);
  } else if (!instructions_.empty()) {
    result["instructions"] = instructions_;
  }
  respond(ctx, id, result);
}

void Server::toolsList(const Context& ctx, std::string_view id) {
  auto client = ensureAuth();
  if (!client) {
    log::WarnCtx(ctx, "tools/list while signed out: {}", client.error());
    std::shared_ptr<Backend> arrived;
    {
      std::lock_guard lock(authMu_);
      // Credentials may have appeared since ensureAuth looked. The list_changed notice
      // for that has gone out already, so a signed-out list now would stay stale.
      if (client_) {
        arrived = client_;
      } else {
        servedSignedOut_ = true;
      }
    }
    if (!arrived) {
      respond(ctx, id, signedOutCatalog());
      return;
    }
    client = std::move(arrived);
  }
  auto tools = (*client)->ListToolsRaw(ctx);
  if (!tools) {
    log::WarnCtx(ctx, "tools/list failed: {}", tools.error());
    respondError(ctx, id, kInternalError, tools.error().message());
    return;
  }
  respondRaw(ctx, id, *tools);
}

void Server::toolsCall(const Context& ctx, std::string_view id, const std::optional<std::string>& params) {
  std::string name;
  std::string arguments;
  if (!params || !json::DecodeObject(*params, {{"name", json::FieldKind::kString, &name},
                                              {"arguments", json::FieldKind::kRaw, &arguments}})) {
    respondError(ctx, id, kInvalidRequest, "Invalid tools/call params");
    return;
  }
  log::InfoCtx(ctx, "tools/call {}", name);

  auto client = ensureAuth();
  if (!client) {
    log::WarnCtx(ctx, "tools/call {} while signed out: {}", name, client.error());
    respond(ctx, id, signedOutResult(client.error(), cfg_.CredentialsPath, host_.load()));
    return;
  }
  if (name == kConnectToolName) {
    log::InfoCtx(ctx, "{} called after sign-in; answering locally", name);
    respond(ctx, id, connectedResult(account(), host_.load()));
    return;
  }
  auto result = (*client)->CallTool(ctx, name, arguments);
  if (!result) {
    log::WarnCtx(ctx, "tools/call {} failed: {}", name, result.error());
    respond(ctx, id, toolErrorResult("VEXA error: " + result.error().message()));
    return;
  }
  respondRaw(ctx, id, *result);
}

// ---- Output ----

void Server::respond(const Context& ctx, std::string_view id, const nlohmann::json& result) {
  std::string text;
  try {
    // Invalid UTF-8 (say, in a configured path) becomes U+FFFD instead of failing the response.
    text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Error("Could not encode response: {}", e.what());
    rpcError err{kInternalError, std::string(kEncodeFailedMessage)};
    writeRaw(ctx, "2.0", id, nullptr, &err);
    return;
  }
  std::string_view view = text;
  write(ctx, "2.0", id, &view, nullptr);
}

void Server::respondRaw(const Context& ctx, std::string_view id, std::string_view result) {
  write(ctx, "2.0", id, &result, nullptr);
}

void Server::respondError(const Context& ctx, std::string_view id, int code,
                          std::string_view message) {
  rpcError err{code, std::string(message)};
  write(ctx, "2.0", id, nullptr, &err);
}

Result<std::string> Server::encode(std::string_view jsonrpc, std::string_view id, const std::string_view* result,
                                   const rpcError* error) {
  std::string msg;
  msg.reserve(64 + id.size() + (result != nullptr ? result->size() : 0) +
              (error != nullptr ? error->message.size() : 0));
  msg += "{\"jsonrpc\":";
  json::AppendString(msg, jsonrpc);
  msg += ",\"id\":";
  // The id was compacted when it was read; checking it again keeps a bad one out of the stream.
  if (id.empty()) {
    msg += "null";
  } else if (auto r = json::AppendCompact(msg, id); !r) {
    return Fail(Wrapf(r.error(), "json: invalid id: {}", r.error()));
  }
  if (result != nullptr) {
    msg += ",\"result\":";
    if (auto r = json::AppendCompact(msg, *result); !r) {
      return Fail(Wrapf(r.error(), "json: invalid result: {}", r.error()));
    }
  }
  if (error != nullptr) {
    msg += ",\"error\":{\"code\":";
    msg += std::to_string(error->code);
    msg += ",\"message\":";
    json::AppendString(msg, error->message);
    msg += '}';
  }
  msg += '}';
  return msg;
}

void Server::write(const Context& ctx, std::string_view jsonrpc, std::string_view id,
                   const std::string_view* result, const rpcError* error) {
  auto msg = encode(jsonrpc, id, result, error);
  if (msg) {
    deliver(ctx, std::move(*msg));
    return;
  }
  log::Error("Could not encode response: {}", msg.error());
  rpcError fallback{kInternalError, std::string(kEncodeFailedMessage)};
  writeRaw(ctx, "2.0", id, nullptr, &fallback);
}

void Server::writeRaw(const Context& ctx, std::string_view jsonrpc, std::string_view id,
                      const std::string_view* result, const rpcError* error) {
  auto msg = encode(jsonrpc, id, result, error);
  if (!msg) {
    log::Error("Could not encode the fallback error response: {}", msg.error());
    // The batch still waits for this request's part; an error in its place
    // keeps the rest of the batch from going unanswered.
    if (ctx.Value<std::shared_ptr<batchReply>>(&kBatchKey) != nullptr) {
      rpcError fallback{kInternalError, std::string(kEncodeFailedMessage)};
      if (auto plain = encode("2.0", {}, nullptr, &fallback)) deliver(ctx, std::move(*plain));
    }
    return;
  }
  deliver(ctx, std::move(*msg));
}

void Server::deliver(const Context& ctx, std::string message) {
  const auto* batch = ctx.Value<std::shared_ptr<batchReply>>(&kBatchKey);
  if (batch == nullptr) {
    emit(message);
    return;
  }
  if (auto whole = (*batch)->Add(std::move(message))) emit(*whole);
}

void Server::emitNotification(std::string_view method) {
  std::string msg = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::AppendString(msg, method);
  msg += '}';
  emit(msg);
}

void Server::emit(std::string_view message) {
  std::lock_guard lock(outMu_);
  out_.Write(message);
  out_.Write("\n");
  if (auto r = out_.Flush(); !r) log::Error("Could not write to stdout: {}", r.error());
}

// ---- The loop ----

void Server::track(const std::string& id, CancelFunc cancel) {
  std::lock_guard lock(inflightMu_);
  inflight_[id] = std::move(cancel);
}

void Server::untrack(const std::string& id) {
  std::lock_guard lock(inflightMu_);
  inflight_.erase(id);
}

bool Server::cancel(const std::string& id) {
  CancelFunc fn;
  {
    std::lock_guard lock(inflightMu_);
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return false;
    fn = it->second;
  }
  fn();
  return true;
}

std::string Server::newTag() {
  unsigned char bytes[4];
  if (!io_.random || !io_.random(bytes, sizeof bytes)) return "req";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

void Server::notify(std::string_view /*jsonrpc*/, std::string_view /*id*/, std::string_view method,
                    const std::optional<std::string>& params) {
  if (method != "notifications/cancelled") {
    log::Debug("notification {}", method);
    return;
  }
  std::string request_id;
  bool has_request_id = false;
  if (!params ||
      !json::DecodeObject(*params, {{"requestId", json::FieldKind::kRaw, &request_id, &has_request_id}}) ||
      !has_request_id) {
    log::Debug("cancelled notification without a requestId; ignoring");
    return;
  }
  if (cancel(request_id)) {
    log::Info("Cancelled request {} at the client's request", request_id);
  } else {
    log::Debug("cancel for unknown request {}; already done", request_id);
  }
}

void Server::start(const Context& ctx, taskGroup& tasks, std::string jsonrpc, std::string id,
                   std::string method, std::optional<std::string> params,
                   std::shared_ptr<batchReply> batch) {
  auto [child, cancel_child] = WithCancel(ctx);
  Context tagged = log::WithTag(child, newTag());
  if (batch) tagged = WithValue(tagged, &kBatchKey, std::move(batch));
  track(id, cancel_child);
  tasks.Go([this, ctx = std::move(tagged), cancel_child = cancel_child,
            jsonrpc = std::move(jsonrpc), id = std::move(id), method = std::move(method),
            params = std::move(params)] {
    handle(ctx, jsonrpc, id, method, params);
    cancel_child();
    untrack(id);
  });
}

// Under the revision that has batches: requests run as usual and their
// responses go out together as one array once the last is done; notifications
// are handled at once; an element that is no message, and an initialize (which
// may not come in a batch), take an error's place in the array.
void Server::serveBatch(const Context& ctx, taskGroup& tasks, std::string_view line) {
  auto elements = splitBatch(line);
  if (!elements) {
    log::Warn("Ignoring unparseable batch: {}", elements.error());
    respondError(ctx, {}, kParseError, "Parse error");
    return;
  }
  if (elements->empty()) {
    respondError(ctx, {}, kInvalidRequest, kInvalidRequestMessage);
    return;
  }
  std::vector<incoming> requests;
  std::vector<std::string> refusals;
  auto refuse = [&](std::string_view id, std::string_view message) {
    rpcError err{kInvalidRequest, std::string(message)};
    if (auto r = encode("2.0", id, nullptr, &err)) refusals.push_back(std::move(*r));
  };
  for (const std::string& element : *elements) {
    auto msg = element.front() == '{' ? decodeIncoming(element)
                                      : Result<incoming>(Fail(Error::New("not an object")));
    if (!msg) {
      refuse({}, kInvalidRequestMessage);
    } else if (!msg->has_id) {
      notify(msg->jsonrpc, msg->id, msg->method, msg->params);
    } else if (msg->method == "initialize") {
      refuse(msg->id, "initialize must not be sent in a batch");
    } else {
      requests.push_back(std::move(*msg));
    }
  }
  log::Debug("Batch of {} message(s): {} request(s), {} refused", elements->size(), requests.size(),
             refusals.size());
  if (requests.empty() && refusals.empty()) return;  // notifications only: nothing to answer
  auto reply = std::make_shared<batchReply>(requests.size() + refusals.size());
  for (auto& refusal : refusals) {
    if (auto whole = reply->Add(std::move(refusal))) emit(*whole);
  }
  for (auto& m : requests) {
    start(ctx, tasks, std::move(m.jsonrpc), std::move(m.id), std::move(m.method),
          std::move(m.params), reply);
  }
}

Result<void> Server::serve(const Context& ctx) {
  lineReader reader(io_.read);
  taskGroup tasks;
  std::optional<Error> read_error;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      read_error = next.error();
      break;
    }
    if (!*next) break;
    const std::string_view line = **next;
    if (line.empty()) continue;

    // Decoding copies what the message keeps (id and params) out of the read buffer.
    auto msg = decodeIncoming(line);
    if (!msg) {
      if (isBatch(line) && batches_.load()) {
        serveBatch(ctx, tasks, line);
      } else if (isBatch(line)) {
        log::Warn("Rejected a JSON-RPC batch: batching is not supported");
        respondError(ctx, {}, kInvalidRequest, kBatchMessage);
      } else {
        log::Warn("Ignoring unparseable message: {}", msg.error());
        respondError(ctx, {}, kParseError, "Parse error");
      }
      continue;
    }
    if (!msg->has_id) {
      notify(msg->jsonrpc, msg->id, msg->method, msg->params);
      continue;
    }
    start(ctx, tasks, std::move(msg->jsonrpc), std::move(msg->id), std::move(msg->method),
          std::move(msg->params), nullptr);
  }
  if (!read_error) log::Info("Client closed the connection; shutting down");
  tasks.Wait();
  if (read_error) return Fail(Wrapf(*read_error, "stdio read failed: {}", *read_error));
  return {};
}

}  // namespace vexa::mcp::server
