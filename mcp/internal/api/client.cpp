#include "mcp/internal/api/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <utility>

#include "mcp/internal/version/version.h"
#include "shared/json/raw.h"
#include "shared/json/scan.h"
#include "shared/log/log.h"

namespace vexa::mcp::api {

namespace {

using json = nlohmann::json;

constexpr auto kTimeout = std::chrono::seconds(120);
constexpr size_t kDetailLimit = 2000;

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

// --- Locating members of a JSON text without re-serialising them --------------
//
// The input has already been validated, so these only track
// structure: strings with their escapes, and nesting.

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t skipString(std::string_view s, size_t i) {  // s[i] == '"'
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  for (++i; i < s.size(); ++i) {
    i = static_cast<size_t>(vexa::json::scan::FindQuoteOrBackslash(begin + i, end) - begin);
    if (i == s.size()) break;
    if (s[i] == '\\') {
      ++i;
    } else {
      return i + 1;
    }
  }
  return s.size();
}

size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

struct Member {
  std::string key;
  std::string_view value;  // the raw text of the value
};

// The members of a valid JSON object text, in order (duplicates kept).
std::vector<Member> objectMembers(std::string_view s) {
  std::vector<Member> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t key_end = skipString(s, i);
    std::string_view raw_key = s.substr(i, key_end - i);
    std::string key;
    if (raw_key.find('\\') == std::string_view::npos) {
      key = std::string(raw_key.substr(1, raw_key.size() - 2));
    } else {
      key = vexa::json::DecodeString(raw_key).value_or(std::string());
    }
    i = skipSpace(s, key_end);
    i = skipSpace(s, i + 1);  // ':'
    size_t value_end = skipValue(s, i);
    out.push_back(Member{std::move(key), s.substr(i, value_end - i)});
    i = skipSpace(s, value_end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

// The elements of a valid JSON array text, as raw texts.
std::vector<std::string> arrayElements(std::string_view s) {
  std::vector<std::string> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return out;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] != ']') {
    size_t end = skipValue(s, i);
    out.emplace_back(s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

char firstChar(std::string_view s) {
  size_t i = skipSpace(s, 0);
  return i < s.size() ? s[i] : '\0';
}

// Checks that `text` is one JSON value; the error tells what is wrong. One
// pass without building anything, as results can be large.
Result<void> validate(std::string_view text) { return vexa::json::Validate(text); }

struct RPCError {
  std::int64_t Code = 0;
  std::string Message;
  std::string Data;  // raw JSON, "" when absent
};

struct Response {
  std::string_view Result;  // raw; empty when absent
  std::optional<RPCError> Error;
};

// Decodes a JSON-RPC response as a typed record would: members of the wrong
// type fail the whole reply, unknown members are ignored, the last of
// duplicate members counts, and "null" leaves a member unset.
Result<Response> decodeResponse(std::string_view body) {
  if (auto ok = validate(body); !ok) return Fail(ok.error());
  Response r;
  const char first = firstChar(body);
  if (first == 'n') return r;  // null: nothing set
  if (first != '{') return Fail(Errorf("cannot decode a JSON {} as a JSON-RPC response", first == '[' ? "array" : "value"));
  for (const auto& m : objectMembers(body)) {
    const char c = firstChar(m.value);
    if (m.key == "result") {
      r.Result = m.value;
    } else if (m.key == "jsonrpc") {
      if (c != '"' && c != 'n') return Fail(Errorf("\"jsonrpc\" is not a string"));
    } else if (m.key == "id") {
      if (c == 'n') continue;
      json id = json::parse(m.value, nullptr, false);
      if (!id.is_number_integer() ||
          (id.is_number_unsigned() && id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return Fail(Errorf("\"id\" is not an integer: {}", truncate(m.value)));
      }
    } else if (m.key == "error") {
      if (c == 'n') {
        r.Error.reset();
        continue;
      }
      if (c != '{') return Fail(Errorf("\"error\" is not an object"));
      RPCError e;
      for (const auto& f : objectMembers(m.value)) {
        const char fc = firstChar(f.value);
        if (f.key == "code") {
          if (fc == 'n') continue;
          json code = json::parse(f.value, nullptr, false);
          if (!code.is_number_integer() ||
              (code.is_number_unsigned() && code.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            return Fail(Errorf("\"error.code\" is not an integer"));
          }
          e.Code = code.get<std::int64_t>();
        } else if (f.key == "message") {
          if (fc == 'n') continue;
          if (fc != '"') return Fail(Errorf("\"error.message\" is not a string"));
          e.Message = vexa::json::DecodeString(f.value).value_or(std::string());
        } else if (f.key == "data") {
          e.Data = std::string(f.value);
        }
      }
      r.Error = std::move(e);
    }
  }
  return r;
}

Error rpcError(const RPCError& e) {
  switch (e.Code) {
    case -32601:
      return makeError("That action isn't available in VEXA yet.", 0, e.Message + " " + e.Data, nullptr);
    case -32000:
      return makeError(e.Message, 0, e.Data, nullptr);
    default:
      return makeError(fmt::format("VEXA tool error ({}): {}", e.Code, e.Message), 0, e.Data, nullptr);
  }
}

bool pastDeadline(const Context& ctx) {
  if (ctx.Done()) return true;
  auto deadline = ctx.Deadline();
  return deadline && Context::Clock::now() >= *deadline;
}

}  // namespace

Client::Client(config::Config cfg, std::shared_ptr<auth::Provider> auth)
    : cfg_(std::move(cfg)), auth_(std::move(auth)), http_(std::make_unique<http::Client>(kTimeout)) {}

std::shared_ptr<Client> New(const config::Config& cfg, std::shared_ptr<auth::Provider> auth) {
  return std::make_shared<Client>(cfg, std::move(auth));
}

Result<std::string> Client::RPC(const Context& ctx, std::string_view method,
                                std::optional<std::string_view> params) {
  const std::int64_t id = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;

  http::Request req;
  req.method = "POST";
  // Invalid UTF-8 in the method is replaced rather than failing, as encoders commonly do.
  req.body = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}.dump(-1, ' ', false,
                                                                          json::error_handler_t::replace);
  if (params) {
    // The params go out as given, byte for byte, once they are known to be one JSON value.
    if (auto ok = validate(*params); !ok) {
      return Fail(makeError(fmt::format("Could not encode request: {}", ok.error()), 0, "", &ok.error()));
    }
    req.body.pop_back();
    req.body.append(",\"params\":").append(*params).push_back('}');
  }

  req.url = cfg_.MCPEndpoint();
  log::DebugCtx(ctx, "rpc #{} -> {} @ {}", id, method, req.url);

  req.headers.reserve(8);
  req.headers.emplace_back("content-type", "application/json");
  req.headers.emplace_back("accept", "application/json");
  req.headers.emplace_back("user-agent", fmt::format("{}/{}", kProgramName, kProgramVersion));
  if (std::string tag = log::TagFrom(ctx); !tag.empty()) req.headers.emplace_back("x-request-id", std::move(tag));
  auto extra = auth_->Headers();
  if (!extra) return Fail(extra.error());
  // Later entries replace earlier ones of the same name in the HTTP layer.
  for (auto& [name, value] : *extra) req.headers.emplace_back(name, std::move(value));

  auto res = http_->Do(ctx, req);
  if (!res) {
    const Error& err = res.error();
    if (err.Is(http::kErrInvalidRequest)) {
      return Fail(makeError(fmt::format("Could not build request: {}", err), 0, "", &err));
    }
    if (err.Is(http::kErrReadBody)) {
      return Fail(makeError(fmt::format("Could not read the VEXA response: {}", err), 0, "", &err));
    }
    if (pastDeadline(ctx)) return Fail(makeError("Request cancelled.", 0, err.message(), &err));
    return Fail(makeError(
        fmt::format("Cannot reach VEXA backend at {}: {}. Check VEXA_API_URL and your network.", req.url, err), 0,
        "", &err));
  }

  const int status = res->status;
  std::string& body = res->body;
  if (status == 401 || status == 403) {
    return Fail(fail(ctx, makeError("VEXA rejected the credentials (401/403). Run `vexa-mcp login` again.", status,
                                    std::move(body), nullptr)));
  }
  if (status < 200 || status > 299) {
    return Fail(fail(ctx, makeError(fmt::format("VEXA backend returned HTTP {}. This is a problem on our side — "
                                                "please try again, and contact support with the time if it keeps "
                                                "happening.",
                                                status),
                                    status, std::move(body), nullptr)));
  }

  auto decoded = decodeResponse(body);
  if (!decoded) {
    return Fail(fail(ctx, makeError("VEXA backend returned a response we could not read. Please try again, and "
                                    "contact support with the time if it keeps happening.",
                                    status, std::move(body), &decoded.error())));
  }
  if (decoded->Error) return Fail(fail(ctx, rpcError(*decoded->Error)));
  if (decoded->Result.empty()) return std::string();
  // The result is cut out of the body in place: a large result is not copied.
  const auto start = static_cast<size_t>(decoded->Result.data() - body.data());
  body.resize(start + decoded->Result.size());
  body.erase(0, start);
  return std::move(body);
}

Result<std::string> Client::Initialize(const Context& ctx) {
  const std::string params =
      json{{"protocolVersion", kProtocolVersion},
           {"capabilities", json::object()},
           {"clientInfo", {{"name", kProgramName}, {"version", kProgramVersion}}}}
          .dump();
  return RPC(ctx, "initialize", params);
}

Result<std::string> Client::ListToolsRaw(const Context& ctx) { return RPC(ctx, "tools/list", std::nullopt); }

Result<ToolsResult> Client::ListTools(const Context& ctx) {
  auto raw = RPC(ctx, "tools/list", std::nullopt);
  if (!raw) return Fail(raw.error());

  auto decodeFailure = [&](Error cause) {
    return makeError(fmt::format("Could not parse the tool list from VEXA: {}", cause), 0, truncate(*raw), &cause);
  };
  if (auto ok = validate(*raw); !ok) return Fail(decodeFailure(ok.error()));
  ToolsResult out;
  const char first = firstChar(*raw);
  if (first == 'n') return out;
  if (first != '{') return Fail(decodeFailure(Errorf("the tool list is not a JSON object")));
  for (const auto& m : objectMembers(*raw)) {
    if (m.key != "tools") continue;
    const char c = firstChar(m.value);
    if (c == 'n') {
      out.Tools.clear();
    } else if (c != '[') {
      return Fail(decodeFailure(Errorf("\"tools\" is not an array")));
    } else {
      out.Tools = arrayElements(m.value);
    }
  }
  return out;
}

Result<std::string> Client::CallTool(const Context& ctx, std::string_view name, std::string_view arguments) {
  std::string params = json{{"name", name}}.dump(-1, ' ', false, json::error_handler_t::replace);
  params.pop_back();
  params.append(",\"arguments\":").append(arguments.empty() ? std::string_view("{}") : arguments).push_back('}');
  return RPC(ctx, "tools/call", params);
}

}  // namespace vexa::mcp::api
