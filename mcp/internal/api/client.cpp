#include "mcp/internal/api/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <utility>

#include "mcp/internal/version/version.h"
#include "shared/core/strings.h"
#include "shared/json/raw.h"
#include "shared/jsonrpc/wire.h"
#include "shared/log/log.h"

namespace vexa::mcp::api {

namespace {

using json = nlohmann::json;

constexpr auto kTimeout = std::chrono::seconds(120);
constexpr size_t kDetailLimit = 2000;
// An error reply's body only reaches the debug log.
constexpr size_t kMaxErrorReplyBytes = size_t{64} << 10;

Error makeError(std::string message, int status, std::string detail, const Error* cause) {
  auto info = std::make_shared<ErrorInfo>();
  info->Message = message;
  info->Status = status;
  info->Detail = std::move(detail);
  return Error::WithPayload(std::move(info), std::move(message), cause);
}

std::string truncate(std::string_view s) {
  if (s.size() <= kDetailLimit) return std::string(s);
  std::string out(s.substr(0, kDetailLimit));
  out += "…";
  return out;
}

// Logs what the backend said, shortened, and hands the error back unchanged.
Error fail(const Context& ctx, Error err) {
  const auto* info = err.As<ErrorInfo>();
  if (info != nullptr && !info->Detail.empty()) {
    log::DebugCtx(ctx, "backend detail (status {}): {}", info->Status, truncate(info->Detail));
  }
  return err;
}

Error rpcError(const jsonrpc::ErrorObject& e) {
  if (e.Code == jsonrpc::kMethodNotFound) {
    return makeError("That action isn't available in VEXA yet.", 0, e.Message + " " + e.Data, nullptr);
  }
  if (TrimSpace(e.Message).empty()) {
    // Without a message the user still learns which error it was.
    return makeError(fmt::format("VEXA backend returned error {} without a message. Please try again, and contact "
                                 "support with the time if it keeps happening.",
                                 e.Code),
                     0, e.Data, nullptr);
  }
  if (e.Code == jsonrpc::kServerError) return makeError(e.Message, 0, e.Data, nullptr);
  return makeError(fmt::format("VEXA tool error ({}): {}", e.Code, e.Message), 0, e.Data, nullptr);
}

bool pastDeadline(const Context& ctx) {
  if (ctx.Done()) return true;
  auto deadline = ctx.Deadline();
  return deadline && Context::Clock::now() >= *deadline;
}

}  // namespace

Client::Client(config::Config cfg, std::shared_ptr<auth::Provider> auth)
    : cfg_(std::move(cfg)),
      auth_(std::move(auth)),
      endpoint_(cfg_.MCPEndpoint()),
      userAgent_(fmt::format("{}/{}", kProgramName, kProgramVersion)),
      http_(std::make_shared<http::Client>(kTimeout)) {}

Error Cancelled(const Error& cause) { return makeError("Request cancelled.", 0, cause.Message(), &cause); }

std::shared_ptr<Client> New(const config::Config& cfg, std::shared_ptr<auth::Provider> auth) {
  return std::make_shared<Client>(cfg, std::move(auth));
}

Result<http::Request> Client::buildRequest(const Context& ctx, std::string_view method,
                                           std::optional<std::string_view> params) {
  const std::int64_t id = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;

  http::Request req;
  req.Method = "POST";
  // The params go out as given, byte for byte, once they are known to be one JSON value.
  if (params) {
    if (auto ok = vexa::json::Validate(*params); !ok) {
      return Fail(makeError(fmt::format("Could not encode request: {}", ok.error()), 0, "", &ok.error()));
    }
  }
  jsonrpc::AppendRequest(req.Body, id, method, params);

  req.URL = endpoint_;
  log::DebugCtx(ctx, "rpc #{} -> {} @ {}", id, method, req.URL);

  // Past the largest message the exchange stops and its connection is closed.
  req.MaxBody = jsonrpc::kMaxMessageBytes;
  req.MaxErrorBody = kMaxErrorReplyBytes;
  req.KeepHeaders = false;
  // What only reads may reach the backend twice; a tool call never does.
  req.Idempotent = method == "initialize" || method == "tools/list";
  req.Headers.reserve(8);
  req.Headers.emplace_back("content-type", "application/json");
  req.Headers.emplace_back("accept", "application/json");
  req.Headers.emplace_back("user-agent", userAgent_);
  if (std::string tag = log::TagFrom(ctx); !tag.empty()) req.Headers.emplace_back("x-request-id", std::move(tag));
  return req;
}

Result<http::Response> Client::checkReply(const Context& ctx, const std::string& url,
                                          Result<http::Response> res, bool cancelled,
                                          bool idempotent) {
  if (!res) {
    const Error& err = res.error();
    if (err.Is(http::ErrInvalidRequest)) {
      return Fail(makeError(fmt::format("Could not build request: {}", err), 0, "", &err));
    }
    if (err.Is(http::ErrReadBody)) {
      return Fail(makeError(fmt::format("Could not read the VEXA response: {}", err), 0, "", &err));
    }
    if (cancelled) return Fail(makeError("Request cancelled.", 0, err.Message(), &err));
    if (err.Is(http::ErrConnectionLost) && !idempotent) {
      return Fail(makeError(
          fmt::format("The connection to VEXA was lost before the reply came ({}), so the call may "
                      "or may not have run. Check whether it took effect before running it again.",
                      WithoutFullStop(err.Message())),
          0, "", &err));
    }
    return Fail(makeError(
        fmt::format("Cannot reach VEXA backend at {}: {}. Check VEXA_API_URL and your network.",
                    url, WithoutFullStop(err.Message())),
        0, "", &err));
  }

  const int status = res->Status;
  if (res->Truncated && status >= 200 && status <= 299) {
    return Fail(makeError(
        fmt::format("VEXA backend sent a reply larger than {} bytes ({}), more than vexa-mcp "
                    "accepts. Please try again, and contact support with the time if it keeps "
                    "happening.",
                    jsonrpc::kMaxMessageBytes, SizeText(jsonrpc::kMaxMessageBytes)),
        status, "", nullptr));
  }
  if (status == 401 || status == 403) {
    return Fail(fail(ctx, makeError("VEXA rejected the credentials (401/403). Run `vexa-mcp login` again.", status,
                                    std::move(res->Body), nullptr)));
  }
  if (status < 200 || status > 299) {
    return Fail(fail(ctx, makeError(fmt::format("VEXA backend returned HTTP {}. This is a problem on our side — "
                                                "please try again, and contact support with the time if it keeps "
                                                "happening.",
                                                status),
                                    status, std::move(res->Body), nullptr)));
  }
  return std::move(*res);
}

Result<void> Client::decodeReply(const Context& ctx, int status, std::string& body, jsonrpc::Response& decoded,
                                 jsonrpc::ResultForm form) {
  auto ok = jsonrpc::DecodeResponse(body, decoded, form);
  // Every result of the methods called here is an object; anything else
  // would reach the client as a result it cannot use.
  if (ok && !decoded.Error && !decoded.Result.empty() && decoded.Result.front() != '{') {
    ok = Fail(Errorf("the result is not a JSON object"));
  }
  if (!ok) {
    return Fail(fail(ctx, makeError("VEXA backend returned a response we could not read. Please try again, and "
                                    "contact support with the time if it keeps happening.",
                                    status, std::move(body), &ok.error())));
  }
  if (decoded.Error) return Fail(fail(ctx, rpcError(*decoded.Error)));
  return {};
}

Result<std::string> Client::RPC(const Context& ctx, std::string_view method,
                                std::optional<std::string_view> params) {
  auto req = buildRequest(ctx, method, params);
  if (!req) return Fail(req.error());
  auto extra = auth_->Headers();
  if (!extra) return Fail(extra.error());
  // Later entries replace earlier ones of the same name in the HTTP layer.
  for (auto& [name, value] : *extra) req->Headers.emplace_back(name, std::move(value));

  auto sent = http_->Do(ctx, *req);
  const bool cancelled = !sent && pastDeadline(ctx);
  auto res = checkReply(ctx, req->URL, std::move(sent), cancelled, req->Idempotent);
  if (!res) return Fail(res.error());
  std::string& body = res->Body;
  jsonrpc::Response decoded;
  if (auto ok = decodeReply(ctx, res->Status, body, decoded, jsonrpc::ResultForm::kAsItStands); !ok) {
    return Fail(ok.error());
  }
  if (decoded.Result.empty()) return std::string();
  // The result is cut out of the body in place: a large result is not copied.
  const auto start = static_cast<size_t>(decoded.Result.data() - body.data());
  body.resize(start + decoded.Result.size());
  body.erase(0, start);
  return std::move(body);
}

Result<http::Multi::TransferID> Client::Start(http::Multi& multi, const Context& ctx, std::string_view method,
                                              std::optional<std::string_view> params,
                                              const auth::HeaderMap& auth_headers, ReplyHandler done) {
  auto req = buildRequest(ctx, method, params);
  if (!req) return Fail(req.error());
  for (const auto& [name, value] : auth_headers) req->Headers.emplace_back(name, value);
  std::string url = req->URL;
  const bool idempotent = req->Idempotent;
  return multi.Start(std::move(*req), [this, ctx, url = std::move(url), idempotent,
                                       done = std::move(done)](Result<http::Response> res) {
    // Only a cancellation by the caller ends an exchange with a context error of its own.
    const bool cancelled =
        !res && (res.error().Is(ErrCanceled) || res.error().Is(ErrDeadlineExceeded));
    auto checked = checkReply(ctx, url, std::move(res), cancelled, idempotent);
    if (!checked) {
      done(Fail(checked.error()));
      return;
    }
    Reply reply;
    reply.Body = std::move(checked->Body);
    jsonrpc::Response decoded;
    if (auto ok = decodeReply(ctx, checked->Status, reply.Body, decoded, jsonrpc::ResultForm::kCompact); !ok) {
      done(Fail(ok.error()));
      return;
    }
    if (decoded.Result.data() >= reply.Body.data() &&
        decoded.Result.data() + decoded.Result.size() <= reply.Body.data() + reply.Body.size()) {
      reply.Offset = static_cast<size_t>(decoded.Result.data() - reply.Body.data());
      reply.Length = decoded.Result.size();
    } else {
      reply.Storage = std::move(decoded.ResultStorage);
      reply.InStorage = true;
    }
    done(std::move(reply));
  });
}

Result<std::string> Client::Initialize(const Context& ctx) {
  const std::string params =
      json{{"protocolVersion", kProtocolVersion},
           {"capabilities", json::object()},
           {"clientInfo", {{"name", kProgramName}, {"version", kProgramVersion}}}}
          .dump();
  return RPC(ctx, "initialize", params);
}

Result<ToolsResult> Client::ListTools(const Context& ctx) {
  auto raw = RPC(ctx, "tools/list", std::nullopt);
  if (!raw) return Fail(raw.error());

  auto decode_failure = [&](Error cause) {
    return makeError(fmt::format("Could not parse the tool list from VEXA: {}", cause), 0, truncate(*raw), &cause);
  };
  std::string_view tools;
  if (auto ok = vexa::json::DecodeObject(*raw, {vexa::json::VerbatimField("tools", &tools)}); !ok) {
    return Fail(decode_failure(ok.error()));
  }
  ToolsResult out;
  if (tools.empty()) return out;
  std::vector<std::string_view> elements;
  if (auto ok = vexa::json::DecodeArray(tools, &elements); !ok) {
    return Fail(decode_failure(tools.front() == '[' ? ok.error() : Errorf("\"tools\" is not an array")));
  }
  out.Tools.assign(elements.begin(), elements.end());
  return out;
}

std::string Client::CallToolParams(std::string_view name, std::string_view arguments) {
  std::string params = R"({"name":)";
  vexa::json::AppendString(params, name);
  params.append(R"(,"arguments":)").append(arguments.empty() ? std::string_view("{}") : arguments).push_back('}');
  return params;
}

}  // namespace vexa::mcp::api
