#include "mcp/internal/server/outbox.h"

#include <exception>
#include <utility>
#include <vector>

#include "shared/json/raw.h"
#include "shared/jsonrpc/wire.h"
#include "shared/log/log.h"

namespace vexa::mcp::server {

namespace {

constexpr std::string_view kEncodeFailedMessage =
    "vexa-mcp could not encode the response to this request.";

// A message at least this large is written at once from where it lies instead
// of being copied into the round's output.
constexpr size_t kWriteDirectly = size_t{64} << 10;

}  // namespace

void outbox::Respond(const recipient& to, const nlohmann::json& result) {
  std::string text;
  try {
    // Invalid UTF-8 (say, in a configured path) becomes U+FFFD instead of failing the response.
    text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log::Error("Could not encode response: {}", e.what());
    RespondError(to, jsonrpc::kInternalError, kEncodeFailedMessage);
    return;
  }
  // The server's own results hold no HTML-unsafe characters raw: compact them
  // the way every result is written.
  std::string compact;
  auto view = json::CompactView(text, compact);
  RespondRaw(to, view ? *view : std::string_view(text));
}

void outbox::RespondRaw(const recipient& to, std::string_view result) {
  // A backend's result was checked and compacted when its reply was read; an
  // absent one cannot be written.
  if (result.empty()) {
    auto why = json::Validate(result);
    log::Error("Could not encode response: json: invalid result: {}", why.error());
    RespondError(to, jsonrpc::kInternalError, kEncodeFailedMessage);
    return;
  }
  std::string head;
  jsonrpc::AppendResultHead(head, to.ID);
  if (to.Batch) {
    head.append(result).append(jsonrpc::kResultTail);
    RespondToBatch(*to.Batch, std::move(head));
    return;
  }
  enqueue({head, result, jsonrpc::kResultTail});
}

void outbox::RespondError(const recipient& to, int code, std::string_view message) {
  std::string text;
  jsonrpc::AppendError(text, to.ID, code, message);
  if (to.Batch) {
    RespondToBatch(*to.Batch, std::move(text));
    return;
  }
  enqueue({text});
}

void outbox::RespondToBatch(batchReply& batch, std::string response) {
  if (auto whole = batch.Add(std::move(response))) enqueue({*whole});
}

void outbox::SendNotification(std::string_view method) {
  std::string text;
  jsonrpc::AppendNotification(text, method);
  enqueue({text});
}

void outbox::enqueue(std::initializer_list<std::string_view> parts) {
  size_t size = 1;
  for (auto p : parts) size += p.size();
  if (writeError_) {
    log::Error("Could not write to stdout: {}", *writeError_);
    return;
  }
  if (size < kWriteDirectly) {
    for (auto p : parts) pending_.append(p);
    pending_.push_back('\n');
    ++pendingMessages_;
    return;
  }
  // A large message goes out now, after what is waiting, in one gathered write.
  std::vector<std::string_view> all;
  all.reserve(parts.size() + 2);
  if (!pending_.empty()) all.push_back(pending_);
  all.insert(all.end(), parts.begin(), parts.end());
  all.push_back("\n");
  const size_t messages = pendingMessages_ + 1;
  auto written = write_(all);
  wrote(std::move(written), messages);
}

void outbox::Flush() {
  if (pending_.empty()) return;
  const std::string_view part = pending_;
  auto written = write_(std::span<const std::string_view>(&part, 1));
  wrote(std::move(written), pendingMessages_);
}

void outbox::wrote(Result<void> written, size_t messages) {
  pending_.clear();
  pendingMessages_ = 0;
  if (!written) {
    writeError_ = written.error();
    for (size_t i = 0; i < messages; ++i) log::Error("Could not write to stdout: {}", *writeError_);
  }
}

}  // namespace vexa::mcp::server
