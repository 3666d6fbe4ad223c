#include "mcp/internal/server/batch.h"

#include "shared/json/raw.h"

namespace vexa::mcp::server {

Result<std::vector<std::string>> splitBatch(std::string_view line) {
  auto compact = json::Compact(line);
  if (!compact) return Fail(compact.error());
  const std::string& text = *compact;
  if (text.empty() || text.front() != '[')
    return Fail(Error::New("json: a batch must be an array"));

  // The text is valid and compact, so only strings can hide brackets and commas.
  std::vector<std::string> elements;
  int depth = 0;
  bool in_string = false;
  size_t start = 1;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (depth > 0 && (c == ']' || c == '}')) {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ']')) {
      if (i > start) elements.emplace_back(text, start, i - start);
      start = i + 1;
    }
  }
  return elements;
}

std::optional<std::string> batchReply::Add(std::string response) {
  std::lock_guard lock(mu_);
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
