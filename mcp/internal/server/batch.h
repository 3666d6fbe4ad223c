// JSON-RPC batches, which a client may send only under MCP revision 2025-03-26
// (the one revision that has them; see revision.h): splitting a batch line
// into its elements, and gathering the responses of its requests into the one
// array that answers it.
//
// Thread safety: splitBatch is a pure function. A batchReply belongs to the
// loop's thread, like the requests whose responses it gathers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/error.h"

namespace vexa::mcp::server {

// The compact text of each element of the JSON array `line`, in order; the
// syntax error when `line` is not exactly one valid JSON value, and an error
// when that value is not an array.
Result<std::vector<std::string>> splitBatch(std::string_view line);

// The responses to one batch. Each of its requests adds its response once;
// the last one to arrive gets the whole array to write.
class batchReply {
 public:
  explicit batchReply(size_t expected) : expected_(expected) {}

  // Adds one encoded response; returns the batch's response array when this
  // was the last one expected, else nothing.
  std::optional<std::string> Add(std::string response);

 private:
  std::vector<std::string> parts_;
  const size_t expected_;
};

}  // namespace vexa::mcp::server
