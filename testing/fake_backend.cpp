#include "testing/fake_backend.h"

#include <httplib.h>

#include <algorithm>

#include "mcp/internal/server/tool_result.h"
#include "shared/core/strings.h"
#include "shared/http/pool.h"
#include "shared/platform/socket.h"

namespace vexa::testing {

namespace {

using json = nlohmann::json;

void sendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = Headers.find(ToLower(name));
  return it == Headers.end() ? std::string() : it->second;
}

bool RecordedRequest::HasHeader(const std::string& name) const { return Headers.count(ToLower(name)) > 0; }

json RecordedRequest::JSON() const { return json::parse(Body, nullptr, /*allow_exceptions=*/false); }

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.HTTPStatus = status;
  r.Verbatim = std::move(body);
  return r;
}

Reply Reply::Body(std::string body) {
  Reply r;
  r.Verbatim = std::move(body);
  return r;
}

Reply Reply::Result(std::string raw_json) {
  Reply r;
  r.RawResult = std::move(raw_json);
  return r;
}

Reply Reply::Error(int code, std::string message, std::optional<std::string> data) {
  Reply r;
  r.RPCError = jsonrpc::ErrorObject{code, std::move(message), data.value_or("")};
  return r;
}

Reply Reply::Delay(std::chrono::milliseconds delay) {
  Reply r;
  r.After = delay;
  return r;
}

std::string TextResult(const std::string& text, bool is_error) {
  return mcp::server::toolTextResult(text, is_error).dump();
}

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

FakeBackend::FakeBackend(Options options) : options_(std::move(options)) {
  protocolVersion_ = options_.ProtocolVersion;
  if (!options_.APIKey.empty()) apiKeys_.insert(options_.APIKey);
  tools_.push_back(FakeTool{"echo", "Echoes its arguments back as text.",
                            R"({"type":"object","properties":{"text":{"type":"string"}}})", nullptr});

  server_ = std::make_unique<httplib::Server>();
  const int threads = std::max(2, options_.Threads);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000000);
  // Idle keep-alive connections notice a stop only when this runs out.
  server_->set_keep_alive_timeout(1);
  server_->set_payload_max_length(64 << 20);

  server_->Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { handleMCP(req, res); });
  server_->Get("/v1/playbook",
               [this](const httplib::Request& req, httplib::Response& res) { handlePlaybook(req, res); });
  FakeOAuth::Options oauth;
  oauth.RandomSecrets = true;
  oauth.KnownRefreshTokensOnly = true;
  oauth.RefreshRotates = true;
  oauth.Account = "director@example.com";
  oauth.Observer = [this](const httplib::Request& req) { record(req, ""); };
  oauth.AccessIssued = [this](const std::string& token) { AcceptBearer(token); };
  oauth_ = std::make_unique<FakeOAuth>(*server_, std::move(oauth));
  server_->Get("/settings/api-keys", [this](const httplib::Request& req, httplib::Response& res) {
    record(req, "");
    res.set_content(
        "<!doctype html><html><head><title>VEXA — API keys</title></head><body>"
        "<h1>API keys</h1><p>Create a key and paste it into <code>vexa-mcp login</code>.</p>"
        "<button>Create API key</button></body></html>",
        "text/html; charset=utf-8");
  });
  // Anything else is recorded too, so tests can see stray requests.
  auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
    record(req, "");
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  };
  server_->Get(R"(/.*)", not_found);
  server_->Post(R"(/.*)", not_found);

  // The library listens with a queue of 5; remember the socket to raise it.
  std::intptr_t listener = -1;
  // The library's default options would let a second server share a fixed port.
  server_->set_socket_options([&listener](auto sock) {
    listener = static_cast<std::intptr_t>(sock);
    (void)platform::PrepareExclusiveListener(listener);
  });
  if (options_.Port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", options_.Port)) {
    port_ = options_.Port;
  }
  if (port_ <= 0) {
    port_ = -1;
    return;
  }
  (void)platform::SetListenBacklog(listener, 1024);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the loop runs, so wait for it (bounded).
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() { Stop(); }

std::string FakeBackend::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (oauth_) oauth_->Stop();
  // The process's connections to this server would hold each of its threads
  // until the keep-alive time runs out.
  http::Pool::Process()->CloseIdle();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeBackend::AcceptAPIKey(const std::string& key) {
  std::lock_guard lock(mu_);
  apiKeys_.insert(key);
}

void FakeBackend::AcceptBearer(const std::string& token) {
  std::lock_guard lock(mu_);
  bearers_.insert(token);
}

void FakeBackend::AcceptRefreshToken(const std::string& token) {
  oauth_->AcceptRefreshToken(token);
}

void FakeBackend::Revoke(const std::string& key_or_token) {
  {
    std::lock_guard lock(mu_);
    apiKeys_.erase(key_or_token);
    bearers_.erase(key_or_token);
  }
  oauth_->RevokeRefreshToken(key_or_token);
}

void FakeBackend::SetProtocolVersion(std::string version) {
  std::lock_guard lock(mu_);
  protocolVersion_ = std::move(version);
}

void FakeBackend::SetTools(std::vector<FakeTool> tools) {
  std::lock_guard lock(mu_);
  tools_ = std::move(tools);
}

void FakeBackend::AddTool(FakeTool tool) {
  std::lock_guard lock(mu_);
  tools_.push_back(std::move(tool));
}

void FakeBackend::SetReply(const std::string& method, Reply reply) {
  std::lock_guard lock(mu_);
  methodReplies_[method] = std::move(reply);
}

void FakeBackend::ClearReply(const std::string& method) {
  std::lock_guard lock(mu_);
  methodReplies_.erase(method);
}

void FakeBackend::PushReply(Reply reply) {
  std::lock_guard lock(mu_);
  nextReplies_.push_back(std::move(reply));
}

void FakeBackend::SetPlaybook(PlaybookReply reply) {
  std::lock_guard lock(mu_);
  playbook_ = std::move(reply);
}

void FakeBackend::SetTokenReply(TokenReply reply) { oauth_->SetTokenShape(std::move(reply)); }

void FakeBackend::PushTokenReply(TokenReply reply) { oauth_->PushTokenReply(std::move(reply)); }

void FakeBackend::SetAuthorize(AuthorizeOutcome outcome, std::string error) {
  oauth_->SetAuthorize(outcome, std::move(error));
}

void FakeBackend::SetSingleUseRefreshTokens(bool single_use) {
  oauth_->SetSingleUseRefreshTokens(single_use);
}

int FakeBackend::RefreshCount() const { return oauth_->RefreshCount(); }

int FakeBackend::ExchangeCount() const { return oauth_->ExchangeCount(); }

std::pair<std::string, std::string> FakeBackend::IssueTokens() { return oauth_->IssueTokens(); }

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

std::vector<RecordedRequest> FakeBackend::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Path == "/mcp" && r.RPCMethod == method) out.push_back(r);
  }
  return out;
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool FakeBackend::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeBackend::record(const httplib::Request& req, std::string rpc_method) {
  if (!options_.RecordRequests && !options_.Observer) return;
  RecordedRequest r;
  r.Method = req.method;
  r.Path = req.path;
  for (const auto& [k, v] : req.params) r.Query.emplace(k, v);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.Headers.emplace(ToLower(k), v);
  }
  r.Body = req.body;
  r.Connection = req.remote_addr + ":" + std::to_string(req.remote_port);
  r.RPCMethod = std::move(rpc_method);
  if (options_.Observer) options_.Observer(r);
  if (!options_.RecordRequests) return;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

bool FakeBackend::authorized(const httplib::Request& req) {
  std::lock_guard lock(mu_);
  if (req.has_header("x-api-key") && apiKeys_.count(req.get_header_value("x-api-key")) > 0) return true;
  const std::string auth = req.get_header_value("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
         bearers_.count(auth.substr(kBearer.size())) > 0;
}

bool FakeBackend::wait(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return true;
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeBackend::handleMCP(const httplib::Request& req, httplib::Response& res) {
  json request = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  std::string method;
  if (request.is_object() && request.contains("method") && request["method"].is_string()) {
    method = request["method"].get<std::string>();
  }
  record(req, method);

  if (!authorized(req)) {
    sendJSON(res, 401, json{{"error", "unauthorized"}, {"message", "Invalid or missing credentials."}});
    return;
  }
  if (!request.is_object() || method.empty()) {
    sendJSON(res, 200, json{{"jsonrpc", "2.0"}, {"id", nullptr},
                            {"error", {{"code", jsonrpc::kParseError}, {"message", "Parse error"}}}});
    return;
  }
  if (!request.contains("id")) {  // a notification: nothing to answer
    res.status = 202;
    return;
  }
  const std::string id = request["id"].dump();

  std::optional<Reply> scripted;
  std::optional<FakeTool> tool;
  std::string protocol_version;
  std::vector<FakeTool> tools;
  {
    std::lock_guard lock(mu_);
    if (!nextReplies_.empty()) {
      scripted = std::move(nextReplies_.front());
      nextReplies_.pop_front();
    } else if (auto it = methodReplies_.find(method); it != methodReplies_.end()) {
      scripted = it->second;
    } else if (auto any = methodReplies_.find("*"); any != methodReplies_.end()) {
      scripted = any->second;
    }
    protocol_version = protocolVersion_;
    if (method == "tools/list") tools = tools_;
    if (method == "tools/call") {
      const json* name = request.contains("params") && request["params"].is_object() &&
                                 request["params"].contains("name")
                             ? &request["params"]["name"]
                             : nullptr;
      for (const auto& t : tools_) {
        if (name != nullptr && name->is_string() && t.Name == name->get<std::string>()) tool = t;
      }
    }
  }

  // A scripted reply with content stands alone; one with only a status or a
  // delay applies them to the usual answer.
  Reply reply = scripted.value_or(Reply{});
  if (!reply.Verbatim && !reply.RawResult && !reply.RPCError) {
    if (method == "initialize") {
      json result = {{"capabilities", {{"tools", json::object()}}},
                     {"serverInfo", {{"name", "vexa-backend"}, {"version", "1.0.0"}}}};
      if (!protocol_version.empty()) result["protocolVersion"] = protocol_version;
      reply.RawResult = result.dump();
    } else if (method == "tools/list") {
      std::string list = "{\"tools\":[";
      for (size_t i = 0; i < tools.size(); ++i) {
        if (i > 0) list += ',';
        std::string head = json{{"name", tools[i].Name}, {"description", tools[i].Description}}.dump();
        head.pop_back();  // splice the schema in as given, byte for byte
        list += head + ",\"inputSchema\":" + tools[i].InputSchema + "}";
      }
      list += "]}";
      reply.RawResult = std::move(list);
    } else if (method == "tools/call") {
      const json& params = request["params"];
      json arguments = params.is_object() && params.contains("arguments") ? params["arguments"] : json::object();
      if (!tool) {
        std::string name = params.is_object() && params.contains("name") ? params["name"].dump() : "null";
        reply.RPCError = jsonrpc::ErrorObject{jsonrpc::kMethodNotFound, "Unknown tool: " + name, ""};
      } else if (tool->Handler) {
        Reply handled;
        try {
          handled = tool->Handler(arguments);
        } catch (const std::exception& e) {  // e.g. an argument of the wrong JSON type
          handled = Reply::Error(jsonrpc::kInvalidParams, std::string("Invalid params: ") + e.what());
        }
        reply.Verbatim = std::move(handled.Verbatim);
        reply.RawResult = std::move(handled.RawResult);
        reply.RPCError = std::move(handled.RPCError);
        reply.ContentType = std::move(handled.ContentType);
        if (!scripted) reply.HTTPStatus = handled.HTTPStatus;
        reply.After = std::max(reply.After, handled.After);
        if (!reply.Verbatim && !reply.RawResult && !reply.RPCError) reply.RawResult = TextResult("");
      } else {
        reply.RawResult = TextResult(tool->Name + " " + arguments.dump());
      }
    } else {
      reply.RPCError = jsonrpc::ErrorObject{jsonrpc::kMethodNotFound, "Method not found: " + method, ""};
    }
  }

  if (!wait(reply.After)) {
    res.status = 503;
    return;
  }
  res.status = reply.HTTPStatus;
  for (const auto& [name, value] : reply.Headers) res.set_header(name, value);
  if (reply.Verbatim) {
    res.set_content(*reply.Verbatim, reply.ContentType);
    return;
  }
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + id;
  if (reply.RPCError) {
    json err = {{"code", reply.RPCError->Code}, {"message", reply.RPCError->Message}};
    std::string text = err.dump();
    if (!reply.RPCError->Data.empty()) {
      text.pop_back();
      text += ",\"data\":" + reply.RPCError->Data + "}";
    }
    out += ",\"error\":" + text + "}";
  } else {
    out += ",\"result\":" + *reply.RawResult + "}";
  }
  res.set_content(out, reply.ContentType);
}

void FakeBackend::handlePlaybook(const httplib::Request& req, httplib::Response& res) {
  record(req, "");
  if (!authorized(req)) {
    sendJSON(res, 401, json{{"error", "unauthorized"}});
    return;
  }
  PlaybookReply pb;
  {
    std::lock_guard lock(mu_);
    pb = playbook_;
  }
  if (!wait(pb.Delay)) {
    res.status = 503;
    return;
  }
  res.status = pb.Status;
  if (pb.Body) {
    res.set_content(*pb.Body, "application/json");
  } else {
    res.set_content(json{{"version", pb.Version}, {"content", pb.Content}}.dump(), "application/json");
  }
}

}  // namespace vexa::testing
