#include "mcp/internal/server/batch.h"

#include "shared/json/raw.h"
#include "shared/jsonrpc/wire.h"

namespace vexa::mcp::server {

Result<std::vector<std::string>> splitBatch(std::string_view line) {
  std::vector<std::string_view> raw;
  if (auto ok = json::DecodeArray(line, &raw); !ok) return Fail(ok.error());
  if (!jsonrpc::IsBatch(line)) return Fail(Error::New("json: a batch must be an array"));
  std::vector<std::string> elements;
  elements.reserve(raw.size());
  for (auto element : raw) elements.push_back(*json::Compact(element));
  return elements;
}

std::optional<std::string> batchReply::Add(std::string response) {
  parts_.push_back(std::move(response));
  if (parts_.size() != expected_) return std::nullopt;
  std::string array = "[";
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) array += ',';
    array += parts_[i];
  }
  array += ']';
  return array;
}

}  // namespace vexa::mcp::server
