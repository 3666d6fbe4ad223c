#include "shared/jsonrpc/wire.h"

#include "shared/json/raw.h"

namespace vexa::jsonrpc {

Result<void> DecodeMessage(std::string_view text, Message& msg) {
  msg.jsonrpc.clear();
  msg.method.clear();
  msg.id = {};
  msg.params = {};
  msg.has_id = false;
  msg.has_params = false;
  return json::DecodeObject(text, {{"jsonrpc", json::FieldKind::kString, &msg.jsonrpc},
                                   json::RawViewField("id", &msg.id, &msg.id_storage, &msg.has_id),
                                   {"method", json::FieldKind::kString, &msg.method},
                                   json::RawViewField("params", &msg.params, &msg.params_storage,
                                                      &msg.has_params)});
}

bool IsBatch(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '[';
  }
  return false;
}

Result<void> DecodeResponse(std::string_view text, Response& response, ResultForm form) {
  response.result = {};
  response.error.reset();
  std::string jsonrpc;
  std::int64_t id = 0;
  std::string_view error;
  bool has_error = false;
  auto r = json::DecodeObject(text, {{"jsonrpc", json::FieldKind::kString, &jsonrpc},
                                     json::Int64Field("id", &id),
                                     form == ResultForm::kCompact
                                         ? json::RawViewField("result", &response.result, &response.result_storage)
                                         : json::VerbatimField("result", &response.result),
                                     json::VerbatimField("error", &error, &has_error)});
  if (!r) return r;
  if (!has_error || error == "null") return {};
  if (error.front() != '{') return Fail(Errorf("\"error\" is not an object"));
  ErrorObject e;
  std::string_view data;
  r = json::DecodeObject(error, {json::Int64Field("code", &e.code),
                                 {"message", json::FieldKind::kString, &e.message},
                                 json::VerbatimField("data", &data)});
  if (!r) return Fail(Errorf("\"error\": {}", r.error()));
  e.data.assign(data);
  response.error = std::move(e);
  return {};
}

void AppendRequest(std::string& out, std::int64_t id, std::string_view method,
                   std::optional<std::string_view> params) {
  out += R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"method":)";
  json::AppendString(out, method);
  if (params) {
    out += R"(,"params":)";
    out += *params;
  }
  out += '}';
}

void AppendResultHead(std::string& out, std::string_view id) {
  out += R"({"jsonrpc":"2.0","id":)";
  out += id.empty() ? std::string_view("null") : id;
  out += R"(,"result":)";
}

void AppendError(std::string& out, std::string_view id, int code, std::string_view message) {
  out += R"({"jsonrpc":"2.0","id":)";
  out += id.empty() ? std::string_view("null") : id;
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  json::AppendString(out, message);
  out += "}}";
}

void AppendNotification(std::string& out, std::string_view method) {
  out += R"({"jsonrpc":"2.0","method":)";
  json::AppendString(out, method);
  out += '}';
}

}  // namespace vexa::jsonrpc
