// The JSON-RPC 2.0 wire format, in one place: the error codes, messages as
// they are read (the envelope's members as views, so a large params or result
// is never copied to be looked at), and the messages this program writes.
//
// Everything written is compact JSON on one line (no line feed inside), with
// strings escaped as shared/json/raw.h describes. Members are written in the
// order jsonrpc, id, method, params / result, error.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::jsonrpc {

// The largest message either side of this program's wire carries: a line the
// server reads from its client, its line end included, and a reply it reads
// from the backend.
inline constexpr size_t kMaxMessageBytes = size_t{32} << 20;

// Error codes of JSON-RPC 2.0.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// The first of the codes reserved for a server's own errors; the backend uses it
// for failures whose message is meant for the user as it stands.
inline constexpr int kServerError = -32000;

// One message as read. `id` and `params` hold the compact text of their values
// and point into the decoded text (or, when that was not compact, into the
// message's own storage): a Message is valid as long as both are.
struct Message {
  std::string Jsonrpc;
  std::string Method;
  std::string_view ID;  // present (any value, null included) means a request
  bool HasID = false;
  std::string_view Params;
  bool HasParams = false;

  std::string IDStorage;
  std::string ParamsStorage;
};

// Decodes one message: a JSON object whose "jsonrpc" and "method" are strings
// (or null), with any "id" and "params"; unknown members are ignored, the
// literal null is an empty message. Anything else fails, a batch included.
Result<void> DecodeMessage(std::string_view text, Message& msg);

// True when the first character other than space, tab, CR and LF is "[".
bool IsBatch(std::string_view text);

// The error member of a response as read.
struct ErrorObject {
  std::int64_t Code = 0;
  std::string Message;
  std::string Data;  // the text as it stood, empty when absent
};

// A response as read. `result` is the text of the result: exactly as it stood,
// or, when asked for, its compact form, made in the same pass that checks the
// rest; that points into the decoded text when the result already was compact
// (the common case for a large result) and into `result_storage` otherwise.
struct Response {
  std::string_view Result;  // empty when absent
  std::optional<ErrorObject> Error;
  std::string ResultStorage;
};

// Decodes a response as a typed record would: "jsonrpc" a string, "id" a
// signed 64-bit integer, "error" an object with an integer "code", a string
// "message" and any "data"; null leaves a member unset; a member of the wrong
// type fails the whole reply; unknown members are ignored; the last of
// duplicate members counts. The literal null is an empty response.
enum class ResultForm { kAsItStands, kCompact };
Result<void> DecodeResponse(std::string_view text, Response& response, ResultForm form = ResultForm::kAsItStands);

// {"jsonrpc":"2.0","id":<id>,"method":<method>[,"params":<params>]}
// `params` must be one JSON value in compact form; it is written as it stands.
void AppendRequest(std::string& out, std::int64_t id, std::string_view method,
                   std::optional<std::string_view> params);

// A success response is written in three parts so that a large result can go
// out from where it was received: ResultHead, the compact result, kResultTail.
// `id` is the compact text of the request's id; empty writes null.
void AppendResultHead(std::string& out, std::string_view id);
inline constexpr std::string_view kResultTail = "}";

// {"jsonrpc":"2.0","id":<id or null>,"error":{"code":<code>,"message":<message>}}
void AppendError(std::string& out, std::string_view id, int code, std::string_view message);

// {"jsonrpc":"2.0","method":<method>}
void AppendNotification(std::string& out, std::string_view method);

}  // namespace vexa::jsonrpc
