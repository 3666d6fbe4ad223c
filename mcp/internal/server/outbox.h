// What goes out to the client: the answers to its requests, alone or gathered
// into a batch's array, and the notifications the server sends. The messages
// ready in one round of the event loop wait here and leave in one write when
// the loop flushes before it waits again; a message large enough goes out at
// once, after what is waiting, from where it lies. Once a write has failed,
// nothing more is written, and every message lost is logged.
//
// Thread safety: an outbox belongs to the loop's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcp/internal/server/batch.h"
#include "shared/core/error.h"

namespace vexa::mcp::server {

// Writes the parts one after another, as one write where possible.
using WriteFunc = std::function<Result<void>(std::span<const std::string_view> parts)>;

// Who an answer goes to: the request's id (empty for null), and the batch
// whose array it joins, if it came in one.
struct recipient {
  std::string ID;
  std::shared_ptr<batchReply> Batch;
};

class outbox {
 public:
  explicit outbox(WriteFunc write) : write_(std::move(write)) {}
  outbox(const outbox&) = delete;
  outbox& operator=(const outbox&) = delete;

  // The server's own result, encoded and compacted the way every result is written.
  void Respond(const recipient& to, const nlohmann::json& result);
  // A result already checked and compacted, as a backend's reply gives it.
  void RespondRaw(const recipient& to, std::string_view result);
  void RespondError(const recipient& to, int code, std::string_view message);
  // Adds an encoded response to its batch; the last one sends the whole array.
  void RespondToBatch(batchReply& batch, std::string response);
  // A notification without params, such as notifications/tools/list_changed.
  void SendNotification(std::string_view method);
  // Writes what is waiting; the loop calls it before each wait.
  void Flush();

 private:
  void enqueue(std::initializer_list<std::string_view> parts);
  void wrote(Result<void> written, size_t messages);

  WriteFunc write_;
  // Messages ready this round, written together before the next wait.
  std::string pending_;
  size_t pendingMessages_ = 0;
  std::optional<Error> writeError_;  // once a write failed, every later one fails the same way
};

}  // namespace vexa::mcp::server
