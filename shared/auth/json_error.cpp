#include "shared/auth/json_error.h"

#include <fmt/format.h>

#include <algorithm>

#include "shared/json/raw.h"

namespace vexa::auth {

namespace {

// The names a document reader gives the kinds of JSON value.
std::string_view typeName(std::string_view kind) { return kind == "bool" ? "boolean" : kind; }

}  // namespace

std::string DecodeErrorText(const Error& err, std::string_view text, int max_nesting) {
  using Kind = json::DecodeFailure::Kind;
  const auto* failure = err.As<json::DecodeFailure>();
  if (failure == nullptr) return err.Message();
  switch (failure->What) {
    case Kind::kTooDeep:
      if (max_nesting > 0) return fmt::format("nested more than {} levels deep", max_nesting);
      break;
    case Kind::kNotObject:
      return fmt::format("expected a JSON object, found {}", typeName(failure->Found));
    case Kind::kWrongType:
      return fmt::format("{} is not {}", failure->Member,
                         failure->Expected == json::FieldKind::kInt64 ? "an integer" : "text");
    case Kind::kOverflow:
      return fmt::format("{} overflows a 64-bit integer", failure->Member);
    case Kind::kSyntax:
      break;
  }
  // Worded as these messages always have been, so that what people and
  // scripts look for in the log stays the same.
  const std::string_view before = text.substr(0, std::min(failure->Offset, text.size()));
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t line_start = before.rfind('\n');
  const size_t column =
      before.size() - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format(
      "[json.exception.parse_error.101] parse error at line {}, column {}: syntax error while "
      "parsing value - {}",
      line, column, failure->Reason);
}

}  // namespace vexa::auth
