#include "shared/jsonrpc/wire.h"

#include "shared/json/raw.h"

namespace vexa::jsonrpc {

Result<void> DecodeMessage(std::string_view text, Message& msg) {
  msg.Jsonrpc.clear();
  msg.Method.clear();
  msg.ID = {};
  msg.Params = {};
  msg.HasID = false;
  msg.HasParams = false;
  return json::DecodeObject(text, {{"jsonrpc", json::FieldKind::kString, &msg.Jsonrpc},
                                   json::RawViewField("id", &msg.ID, &msg.IDStorage, &msg.HasID),
                                   {"method", json::FieldKind::kString, &msg.Method},
                                   json::RawViewField("params", &msg.Params, &msg.ParamsStorage,
                                                      &msg.HasParams)});
}

bool IsBatch(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '[';
  }
  return false;
}

Result<void> DecodeResponse(std::string_view text, Response& response, ResultForm form) {
  response.Result = {};
  response.Error.reset();
  std::string jsonrpc;
  std::int64_t id = 0;
  std::string_view error;
  bool has_error = false;
  auto r = json::DecodeObject(text, {{"jsonrpc", json::FieldKind::kString, &jsonrpc},
                                     json::Int64Field("id", &id),
                                     form == ResultForm::kCompact
                                         ? json::RawViewField("result", &response.Result, &response.ResultStorage)
                                         : json::VerbatimField("result", &response.Result),
                                     json::VerbatimField("error", &error, &has_error)});
  if (!r) return r;
  if (!has_error || error == "null") return {};
  if (error.front() != '{') return Fail(Errorf("\"error\" is not an object"));
  ErrorObject e;
  std::string_view data;
  r = json::DecodeObject(error, {json::Int64Field("code", &e.Code),
                                 {"message", json::FieldKind::kString, &e.Message},
                                 json::VerbatimField("data", &data)});
  if (!r) return Fail(Errorf("\"error\": {}", r.error()));
  e.Data.assign(data);
  response.Error = std::move(e);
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
