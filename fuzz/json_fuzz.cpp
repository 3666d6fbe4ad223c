// The raw JSON scanner and compactor on any bytes: what it accepts, nlohmann
// reads to the same value once compacted; what nlohmann accepts, it accepts;
// its output is compact, HTML-safe, valid UTF-8 and stable.

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "shared/json/raw.h"

namespace {

using nlohmann::json;
using vexa::fuzz::IsCompactAndHTMLSafe;
using vexa::fuzz::IsValidUTF8;

// nlohmann's reading of `text`: 0 accepted, 1 rejected as out of range (a
// number beyond a double, which JSON allows), 2 rejected as invalid.
int parseWithNlohmann(std::string_view text, json* out) {
  try {
    *out = json::parse(text);
    return 0;
  } catch (const json::out_of_range&) {
    return 1;
  } catch (const json::exception&) {
    return 2;
  }
}

// nlohmann reads a leading byte-order mark and stops at a NUL byte as at the
// end of the input; RFC 8259 allows neither, so such inputs are not compared.
bool nlohmannReadsAsWritten(std::string_view in) {
  return !in.starts_with("\xEF\xBB\xBF") && in.find('\0') == std::string_view::npos;
}

// Escapes pass through compaction as written, lone surrogates such as
// \ud800 included (RFC 8259 allows them; nlohmann refuses them). This turns
// every surrogate escape into an ordinary one so nlohmann can judge the rest.
std::string withoutSurrogateEscapes(std::string text) {
  for (size_t i = 0; i + 5 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
        std::strchr("89abcdefABCDEF", text[i + 3]) != nullptr && text[i + 3] != '\0') {
      text[i + 2] = '0';
      text[i + 3] = '0';
    }
  }
  return text;
}

void checkCompact(std::string_view in, bool shallow) {
  auto compact = vexa::json::Compact(in);
  FUZZ_CHECK(compact.has_value() == vexa::json::Validate(in).has_value());
  if (compact) {
    FUZZ_CHECK(IsCompactAndHTMLSafe(*compact));
    FUZZ_CHECK(IsValidUTF8(*compact));
    auto again = vexa::json::Compact(*compact);
    FUZZ_CHECK(again && *again == *compact);
    // AppendCompact keeps what was there and adds the same text.
    std::string appended = "[";
    FUZZ_CHECK(vexa::json::AppendCompact(appended, in));
    FUZZ_CHECK(appended == "[" + *compact);
  }
  if (!shallow) return;  // nlohmann recurses when comparing and freeing values

  json from_compact;
  if (compact) FUZZ_CHECK(parseWithNlohmann(withoutSurrogateEscapes(*compact), &from_compact) != 2);
  json doc;
  if (nlohmannReadsAsWritten(in) && parseWithNlohmann(in, &doc) == 0) {
    FUZZ_CHECK(compact.has_value());
    json reread;
    FUZZ_CHECK(parseWithNlohmann(*compact, &reread) == 0);
    FUZZ_CHECK(reread == doc);
  }
}

void checkStrings(std::string_view in) {
  // Any bytes written as a literal read back as themselves (or as their
  // valid UTF-8 form), through both decoders.
  std::string literal;
  vexa::json::AppendString(literal, in);
  FUZZ_CHECK(IsCompactAndHTMLSafe(literal));
  auto decoded = vexa::json::DecodeString(literal);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(IsValidUTF8(*decoded));
  if (IsValidUTF8(in)) {
    FUZZ_CHECK(*decoded == in);
    json doc;
    FUZZ_CHECK(parseWithNlohmann(literal, &doc) == 0);
    FUZZ_CHECK(doc.is_string() && doc.get<std::string>() == in);
  }

  // The input itself read as a string literal.
  auto text = vexa::json::DecodeString(in);
  if (text) FUZZ_CHECK(IsValidUTF8(*text));
  json doc;
  if (nlohmannReadsAsWritten(in) && parseWithNlohmann(in, &doc) == 0 && doc.is_string()) {
    FUZZ_CHECK(text && *text == doc.get<std::string>());
  }
}

// How often the top-level object of `in` names `key`; nlohmann keeps only the
// last of repeated members, while DecodeObject reads each in turn.
int topLevelCount(std::string_view in, const std::string& key) {
  int n = 0;
  json::parser_callback_t count = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && parsed == key) ++n;
    return true;
  };
  try {
    (void)json::parse(in, count);
  } catch (const json::exception&) {
  }
  return n;
}

void checkDecodeObject(std::string_view in, bool shallow) {
  std::string a = "unset", b = "unset";
  bool has_a = false, has_b = false;
  auto r = vexa::json::DecodeObject(in, {{"a", vexa::json::FieldKind::kString, &a, &has_a},
                                         {"b", vexa::json::FieldKind::kRaw, &b, &has_b}});
  if (!vexa::json::Validate(in)) {
    FUZZ_CHECK(!r);
    return;
  }
  json doc;
  if (!shallow || !nlohmannReadsAsWritten(in) || parseWithNlohmann(in, &doc) != 0) return;
  if (doc.is_null()) {
    FUZZ_CHECK(r && !has_a && !has_b && a == "unset" && b == "unset");
    return;
  }
  if (!doc.is_object()) {
    FUZZ_CHECK(!r);
    return;
  }
  if (topLevelCount(in, "a") > 1 || topLevelCount(in, "b") > 1) return;
  const bool a_ok = !doc.contains("a") || doc["a"].is_string() || doc["a"].is_null();
  FUZZ_CHECK(r.has_value() == a_ok);
  if (!r) return;
  FUZZ_CHECK(has_a == doc.contains("a"));
  FUZZ_CHECK(has_b == doc.contains("b"));
  if (has_a && doc["a"].is_string()) FUZZ_CHECK(a == doc["a"].get<std::string>());
  if (has_a && doc["a"].is_null()) FUZZ_CHECK(a == "unset");
  if (has_b) {
    json value;
    FUZZ_CHECK(parseWithNlohmann(b, &value) == 0 && value == doc["b"]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool shallow = vexa::fuzz::NestingDepth(in) <= 200;
  checkCompact(in, shallow);
  checkStrings(in);
  checkDecodeObject(in, shallow);
  return 0;
}
