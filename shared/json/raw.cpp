#include "shared/json/raw.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include "shared/core/strings.h"
#include "shared/core/utf8.h"
#include "shared/json/scan.h"

namespace vexa::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kTooDeep = "exceeded max depth";
constexpr std::string_view kInvalidUTF8 = "invalid UTF-8 in string literal";

// skipPlainText from its first byte at 0x80 or above, kept apart so that the
// loop over ASCII text stays small.
const unsigned char* skipPlainUTF8(const unsigned char* p, const unsigned char* end) {
  for (;;) {
    char32_t cp = 0;
    const size_t n = DecodeUTF8(p, end, &cp);
    if (n == 0 || cp == 0x2028 || cp == 0x2029) return p;
    p = scan::SkipPlain(p + n, end);
    if (p == end || *p < 0x80) return p;
  }
}

// The end of the run of string text at `p` that is carried as it stands:
// plain ASCII and valid UTF-8 characters other than U+2028 and U+2029 (line
// ends to JavaScript). It stops at `end`, at an ASCII byte that needs a look
// (see scan::SkipPlain), or at a character that is written escaped instead
// (escapedCharacter says which). Reading and writing strings share it.
inline const unsigned char* skipPlainText(const unsigned char* p, const unsigned char* end) {
  p = scan::SkipPlain(p, end);
  if (p == end || *p < 0x80) return p;
  return skipPlainUTF8(p, end);
}

// The character at `p`, where skipPlainText stopped at a byte from 0x80 up:
// U+2028 or U+2029 (their length in `*width`), or U+FFFD for a byte that
// begins no valid UTF-8 sequence (`*width` 0; it takes that one byte).
inline char32_t escapedCharacter(const unsigned char* p, const unsigned char* end, size_t* width) {
  char32_t cp = 0;
  *width = DecodeUTF8(p, end, &cp);
  return *width == 0 ? 0xFFFD : cp;
}

// How a syntax error names a character: in single quotes, a quote escaped,
// anything unprintable as '\xNN'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

class parser {
 public:
  parser(std::string_view in, std::string* out, int max_depth = kMaxDepth,
         bool reject_invalid_utf8 = false)
      : p_(reinterpret_cast<const unsigned char*>(in.data())),
        end_(p_ + in.size()),
        out_(out),
        maxDepth_(max_depth),
        rejectInvalidUTF8_(reject_invalid_utf8) {}

  // One value at nesting depth `depth` (containers it opens count from depth + 1).
  Result<void> Value(int depth);
  // A string starting at the opening quote; its decoded text goes to `decoded` when given.
  Result<void> String(std::string* decoded);
  // Whatever follows the top-level value must be white space.
  Result<void> End() {
    SkipSpace();
    if (p_ != end_) return Invalid(*p_, "after top-level value");
    return {};
  }

  void SkipSpace() {
    if (p_ == end_ || !isSpace(static_cast<char>(*p_))) return;
    diverge(p_);  // the compact form drops this white space
    while (p_ != end_ && isSpace(static_cast<char>(*p_))) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  unsigned char Peek() const { return *p_; }
  void Advance() { ++p_; }
  void Emit(char c) {
    if (out_ != nullptr) out_->push_back(c);
  }
  void SetOut(std::string* out) { out_ = out; }

  // Compacts the next value lazily: nothing is written to `target` while the
  // input is already in compact form; at the first byte that compaction would
  // change, what came before is copied once and writing goes on from there.
  void BeginLazy(std::string* target) {
    // A null `out_` together with a target means "no difference so far". The target must be empty
    // at this point, because diverge appends to it.
    out_ = nullptr;
    lazyTarget_ = target;
    lazyBegin_ = p_;
  }
  // Ends lazy compaction; true when the value had to be rewritten into the target.
  bool EndLazy() {
    // `out_` equals the target only if diverge switched it on. Otherwise the input bytes are
    // already the compact form and the target was left alone.
    const bool rewritten = lazyTarget_ != nullptr && out_ == lazyTarget_;
    out_ = nullptr;
    lazyTarget_ = nullptr;
    return rewritten;
  }
  const unsigned char* Position() const { return p_; }

  // The failures, each recorded where it happens for Failure().
  tl::unexpected<Error> FailAtEnd() { return fail(DecodeFailure::Kind::kSyntax, kEndOfInput); }
  tl::unexpected<Error> TooDeep() { return fail(DecodeFailure::Kind::kTooDeep, kTooDeep); }
  tl::unexpected<Error> InvalidUTF8() { return fail(DecodeFailure::Kind::kSyntax, kInvalidUTF8); }
  // The character `c` where the syntax wants another; `where` is a constant text.
  tl::unexpected<Error> Invalid(unsigned char c, std::string_view where) {
    record(DecodeFailure::Kind::kSyntax, where, true);
    return Fail(Errorf("invalid character {} {}", quoteChar(c), where));
  }
  // The byte at `i` of what should have been the literal `word` is another.
  tl::unexpected<Error> InvalidInLiteral(std::string_view word, size_t i) {
    record(DecodeFailure::Kind::kSyntax, {}, true);
    failLiteral_ = word;
    failLiteralAt_ = i;
    return Fail(Errorf("invalid character {} {}", quoteChar(p_[i]), literalWhere(word, i)));
  }

  // What the last failure was and where reading stopped. Its reason names no
  // character of the input, which may be part of a secret in a stored file.
  std::shared_ptr<DecodeFailure> Failure(std::string_view in) const {
    auto failure = std::make_shared<DecodeFailure>();
    failure->What = failKind_;
    failure->Offset =
        static_cast<size_t>(failAt_ - reinterpret_cast<const unsigned char*>(in.data()));
    if (!failNamesCharacter_) {
      failure->Reason = std::string(failText_);
    } else if (!failLiteral_.empty()) {
      failure->Reason = "invalid character " + literalWhere(failLiteral_, failLiteralAt_);
    } else {
      failure->Reason = fmt::format("invalid character {}", failText_);
    }
    return failure;
  }
  // `inner`'s failure, met while this parser stands where it is: in a value it has already read.
  tl::unexpected<Error> Adopt(const parser& inner, Error err) {
    record(inner.failKind_, inner.failText_, inner.failNamesCharacter_);
    failLiteral_ = inner.failLiteral_;
    failLiteralAt_ = inner.failLiteralAt_;
    return Fail(std::move(err));
  }

  // After an object's opening brace or a comma: the key, white space and the colon.
  Result<void> Key(std::string* decoded) {
    SkipSpace();
    if (AtEnd()) return FailAtEnd();
    if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
    if (auto r = String(decoded); !r) return r;
    SkipSpace();
    if (AtEnd()) return FailAtEnd();
    if (*p_ != ':') return Invalid(*p_, "after object key");
    Emit(':');
    ++p_;
    return {};
  }

  // Reads a literal if the input starts with it; the bytes are known to be a literal's start.
  Result<void> Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_ + i == end_) return FailAtEnd();
      if (p_[i] != static_cast<unsigned char>(word[i])) return InvalidInLiteral(word, i);
    }
    if (out_ != nullptr) out_->append(word);
    p_ += word.size();
    return {};
  }

 private:
  Result<void> number();
  // A failure whose whole message is `text`, a constant.
  tl::unexpected<Error> fail(DecodeFailure::Kind kind, std::string_view text) {
    record(kind, text, false);
    return Fail(Error::New(std::string(text)));
  }
  void record(DecodeFailure::Kind kind, std::string_view text, bool names_character) {
    failKind_ = kind;
    failAt_ = p_;
    failText_ = text;
    failNamesCharacter_ = names_character;
    failLiteral_ = {};
  }
  static std::string literalWhere(std::string_view word, size_t i) {
    return fmt::format("in literal {} (expecting '{}')", word, word[i]);
  }
  // The compact output starts to differ from the input at `at`.
  void diverge(const unsigned char* at) {
    if (lazyTarget_ == nullptr || out_ != nullptr) return;
    out_ = lazyTarget_;
    out_->append(reinterpret_cast<const char*>(lazyBegin_), static_cast<size_t>(at - lazyBegin_));
  }
  void flush(const unsigned char* from, std::string* decoded) {
    if (from == p_) return;
    auto n = static_cast<size_t>(p_ - from);
    if (out_ != nullptr) out_->append(reinterpret_cast<const char*>(from), n);
    if (decoded != nullptr) decoded->append(reinterpret_cast<const char*>(from), n);
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string* out_;
  std::string* lazyTarget_ = nullptr;
  const unsigned char* lazyBegin_ = nullptr;
  std::string stack_;  // '{' or '[' per open container of the current Value call
  int maxDepth_;
  bool rejectInvalidUTF8_;
  // The last failure.
  DecodeFailure::Kind failKind_ = DecodeFailure::Kind::kSyntax;
  const unsigned char* failAt_ = nullptr;
  std::string_view failText_;        // the message, or what follows the character it names
  bool failNamesCharacter_ = false;  // "invalid character 'x' ..."
  std::string_view failLiteral_;     // in a literal: the literal, and where in it
  size_t failLiteralAt_ = 0;
};

Result<void> parser::number() {
  const unsigned char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) return FailAtEnd();
  }
  if (*p_ == '0') {
    ++p_;
  } else if (isDigit(static_cast<char>(*p_))) {
    while (p_ != end_ && isDigit(static_cast<char>(*p_))) ++p_;
  } else {
    return Invalid(*p_, "in numeric literal");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return FailAtEnd();
    if (!isDigit(static_cast<char>(*p_))) return Invalid(*p_, "after decimal point in numeric literal");
    while (p_ != end_ && isDigit(static_cast<char>(*p_))) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return FailAtEnd();
    if (!isDigit(static_cast<char>(*p_))) return Invalid(*p_, "in exponent of numeric literal");
    while (p_ != end_ && isDigit(static_cast<char>(*p_))) ++p_;
  }
  if (out_ != nullptr) out_->append(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
  return {};
}

Result<void> parser::String(std::string* decoded) {
  Emit('"');
  ++p_;
  const unsigned char* run = p_;
  for (;;) {
    p_ = skipPlainText(p_, end_);
    if (p_ == end_) break;
    const unsigned char b = *p_;
    if (b >= 0x80) {
      size_t width = 0;
      const char32_t cp = escapedCharacter(p_, end_, &width);
      if (width == 0 && rejectInvalidUTF8_) return InvalidUTF8();
      diverge(run);
      flush(run, decoded);
      if (out_ != nullptr) appendUnicodeEscape(*out_, cp);
      if (decoded != nullptr) AppendUTF8(*decoded, cp);
      p_ += width == 0 ? 1 : width;
      run = p_;
      continue;
    }
    flush(run, decoded);
    if (b == '"') {
      Emit('"');
      ++p_;
      return {};
    }
    if (b < 0x20) return Invalid(b, "in string literal");
    if (b != '\\') {  // one of < > &
      diverge(p_);
      if (out_ != nullptr) appendUnicodeEscape(*out_, b);
      if (decoded != nullptr) decoded->push_back(static_cast<char>(b));
      run = ++p_;
      continue;
    }

    // An escape is copied as written; only the decoded text interprets it.
    const unsigned char* esc = p_;
    if (++p_ == end_) return FailAtEnd();
    const unsigned char e = *p_++;
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return Invalid(e, "in string escape code");
    }
    if (e != 'u') {
      if (decoded != nullptr) decoded->push_back(simple);
    } else {
      unsigned v = 0;
      for (int i = 0; i < 4; ++i) {
        if (p_ == end_) return FailAtEnd();
        const int h = HexDigitValue(static_cast<char>(*p_));
        if (h < 0) return Invalid(*p_, "in \\u hexadecimal character escape");
        v = (v << 4) | static_cast<unsigned>(h);
        ++p_;
      }
      if (decoded != nullptr) {
        char32_t cp = v;
        if (v >= 0xD800 && v < 0xDC00) {
          // A high surrogate makes a character only with a low one right after it;
          // a lone half becomes U+FFFD, as invalid UTF-8 does.
          cp = 0xFFFD;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            unsigned lo = 0;
            bool ok = true;
            for (int i = 2; i < 6 && ok; ++i) {
              const int h = HexDigitValue(static_cast<char>(p_[i]));
              ok = h >= 0;
              lo = (lo << 4) | static_cast<unsigned>(ok ? h : 0);
            }
            if (ok && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
              p_ += 6;
            }
          }
        } else if (v >= 0xDC00 && v < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUTF8(*decoded, cp);
      }
    }
    if (out_ != nullptr) out_->append(reinterpret_cast<const char*>(esc), static_cast<size_t>(p_ - esc));
    run = p_;
  }
  return FailAtEnd();
}

Result<void> parser::Value(int depth) {
  std::string& stack = stack_;
  const size_t base = stack.size();
  for (;;) {
    // Expecting the start of a value.
    SkipSpace();
    if (AtEnd()) return FailAtEnd();
    bool opened = false;
    switch (*p_) {
      case '{':
      case '[': {
        const char open = static_cast<char>(*p_);
        const char close = open == '{' ? '}' : ']';
        if (depth + static_cast<int>(stack.size() - base) + 1 > maxDepth_) {
          return TooDeep();
        }
        Emit(open);
        ++p_;
        SkipSpace();
        if (AtEnd()) return FailAtEnd();
        if (*p_ == close) {
          Emit(close);
          ++p_;
          break;
        }
        stack.push_back(open);
        if (open == '{') {
          if (auto r = Key(nullptr); !r) return r;
        }
        opened = true;
        break;
      }
      case '"':
        if (auto r = String(nullptr); !r) return r;
        break;
      case 't':
        if (auto r = Literal("true"); !r) return r;
        break;
      case 'f':
        if (auto r = Literal("false"); !r) return r;
        break;
      case 'n':
        if (auto r = Literal("null"); !r) return r;
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto r = number(); !r) return r;
        break;
      default:
        return Invalid(*p_, "looking for beginning of value");
    }
    if (opened) continue;

    // After a complete value: close containers or move to the next element.
    for (;;) {
      if (stack.size() == base) return {};
      SkipSpace();
      if (AtEnd()) return FailAtEnd();
      const char top = stack.back();
      const unsigned char c = *p_;
      if (c == ',') {
        Emit(',');
        ++p_;
        if (top == '{') {
          if (auto r = Key(nullptr); !r) return r;
        }
        break;
      }
      if (c == (top == '{' ? '}' : ']')) {
        Emit(static_cast<char>(c));
        ++p_;
        stack.pop_back();
        continue;
      }
      return Invalid(c, top == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

std::string_view kindName(unsigned char first) {
  switch (first) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// The bodies of AppendCompact, CompactView and DecodeString over a parser of
// their input, for callers that want to know how a failure was recorded.
Result<void> compact(parser& parser) {
  if (auto r = parser.Value(0); !r) return r;
  return parser.End();
}

Result<std::string_view> compactView(parser& parser, std::string& storage) {
  parser.SkipSpace();
  const unsigned char* start = parser.Position();
  storage.clear();
  parser.BeginLazy(&storage);
  auto r = parser.Value(0);
  const bool rewritten = parser.EndLazy();
  if (!r) return Fail(r.error());
  const unsigned char* end = parser.Position();
  if (auto e = parser.End(); !e) return Fail(e.error());
  if (rewritten) return std::string_view(storage);
  return std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
}

Result<std::string> decodeString(parser& parser) {
  parser.SkipSpace();
  if (parser.AtEnd()) return parser.FailAtEnd();
  const unsigned char first = parser.Peek();
  if (first != '"') {
    if (auto r = parser.Value(0); !r) return Fail(r.error());
    if (auto r = parser.End(); !r) return Fail(r.error());
    return Fail(Errorf("json: cannot unmarshal {} into a string", kindName(first)));
  }
  std::string decoded;
  if (auto r = parser.String(&decoded); !r) return Fail(r.error());
  if (auto r = parser.End(); !r) return Fail(r.error());
  return decoded;
}

}  // namespace

Result<void> AppendCompact(std::string& out, std::string_view in) {
  parser parser(in, &out);
  return compact(parser);
}

Result<std::string> Compact(std::string_view in) {
  std::string out;
  // A first guess only: dropping white space shrinks the text, but escaping can make it longer.
  out.reserve(in.size());
  if (auto r = AppendCompact(out, in); !r) return Fail(r.error());
  return out;
}

Result<void> Validate(std::string_view in) {
  parser parser(in, nullptr);
  if (auto r = parser.Value(0); !r) return r;
  return parser.End();
}

Result<std::string_view> CompactView(std::string_view in, std::string& storage) {
  parser parser(in, nullptr);
  return compactView(parser, storage);
}

Result<std::string> DecodeString(std::string_view in) {
  parser parser(in, nullptr);
  return decodeString(parser);
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  for (;;) {
    const unsigned char* run = p;
    p = skipPlainText(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char b = *p;
    if (b >= 0x80) {
      size_t width = 0;
      appendUnicodeEscape(out, escapedCharacter(p, end, &width));
      p += width == 0 ? 1 : width;
      continue;
    }
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: appendUnicodeEscape(out, b); break;  // other control characters and < > &
    }
    ++p;
  }
  out.push_back('"');
}

namespace {

Error typeFailure(DecodeFailure::Kind kind, std::string_view member, FieldKind expected,
                  std::string_view found) {
  auto failure = std::make_shared<DecodeFailure>();
  failure->What = kind;
  failure->Member = std::string(member);
  failure->Expected = expected;
  failure->Found = found;
  const std::string_view type = expected == FieldKind::kInt64 ? "int64" : "string";
  return Error::WithPayload(
      failure,
      fmt::format("json: cannot unmarshal {} into member {} of type {}",
                  kind == DecodeFailure::Kind::kOverflow ? "number" : found, Quote(member), type));
}

// `text` is one valid JSON value. Only plain integers count: a fraction or an
// exponent is the wrong type even when its value is whole. A number that is
// an integer but too large is an overflow; one too negative, or beyond even an
// unsigned 64-bit number, is the wrong type, as readers that fall back to a
// double for those treat it.
std::optional<Error> readInt64(std::string_view member, std::string_view text, std::int64_t* out) {
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (kindName(first) != "number") {
    return typeFailure(DecodeFailure::Kind::kWrongType, member, FieldKind::kInt64, kindName(first));
  }
  const char* end = text.data() + text.size();
  std::int64_t v = 0;
  auto [stop, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc() && stop == end) {
    *out = v;
    return std::nullopt;
  }
  // The number itself is left out of the message: one about a stored file must not quote it.
  std::uint64_t u = 0;
  auto [ustop, uec] = std::from_chars(text.data(), end, u);
  if (uec == std::errc() && ustop == end) {
    return typeFailure(DecodeFailure::Kind::kOverflow, member, FieldKind::kInt64, "number");
  }
  return typeFailure(DecodeFailure::Kind::kWrongType, member, FieldKind::kInt64, "number");
}

// Sets `field` from `text`, one valid JSON value that `owner` has read, for a
// whole-document read. Decoding it again can still fail (nesting beyond
// kMaxDepth when the document allows more); `owner` then takes the failure.
Result<void> applyField(parser& owner, const Field& field, std::string_view text) {
  parser parser(text, nullptr);
  if (field.Present != nullptr) *field.Present = true;
  const unsigned char first = static_cast<unsigned char>(text.front());
  switch (field.Kind) {
    case FieldKind::kString: {
      if (first == 'n') return {};
      if (first != '"') {
        return Fail(
            typeFailure(DecodeFailure::Kind::kWrongType, field.Name, field.Kind, kindName(first)));
      }
      auto decoded = decodeString(parser);
      if (!decoded) return owner.Adopt(parser, decoded.error());
      *field.Value = std::move(*decoded);
      return {};
    }
    case FieldKind::kInt64:
      if (first == 'n') return {};
      if (auto err = readInt64(field.Name, text, field.Number)) return Fail(*err);
      return {};
    case FieldKind::kRaw: {
      std::string compacted;
      compacted.reserve(text.size());
      parser.SetOut(&compacted);
      if (auto r = compact(parser); !r) return owner.Adopt(parser, r.error());
      *field.Value = std::move(compacted);
      return {};
    }
    case FieldKind::kRawView: {
      auto view = compactView(parser, *field.Value);
      if (!view) return owner.Adopt(parser, view.error());
      *field.View = *view;
      return {};
    }
    case FieldKind::kVerbatim:
      *field.View = text;
      return {};
  }
  return {};
}

// DecodeObject without the description of syntax errors.
Result<void> scanObject(parser& parser, std::initializer_list<Field> fields,
                        const DecodeOptions& options) {
  std::optional<Error> type_error;
  // For a whole-document read: each field's last value, decoded once the input is known good.
  std::vector<std::string_view> last(options.WholeDocument ? fields.size() : 0);
  auto finish = [&]() -> Result<void> {
    if (!options.FirstValueOnly) {
      if (auto r = parser.End(); !r) return r;
    }
    if (type_error) return Fail(*type_error);
    for (size_t i = 0; i < last.size(); ++i) {
      if (last[i].empty()) continue;
      if (auto r = applyField(parser, fields.begin()[i], last[i]); !r) return r;
    }
    return {};
  };
  parser.SkipSpace();
  if (parser.AtEnd()) return parser.FailAtEnd();
  const unsigned char first = parser.Peek();
  if (first != '{') {
    if (auto r = parser.Value(0); !r) return r;
    if (first != 'n') {
      auto failure = std::make_shared<DecodeFailure>();
      failure->What = DecodeFailure::Kind::kNotObject;
      failure->Found = kindName(first);
      type_error = Error::WithPayload(
          failure, fmt::format("json: cannot unmarshal {} into an object", kindName(first)));
    }
    return finish();
  }

  parser.Advance();
  parser.SkipSpace();
  if (parser.AtEnd()) return parser.FailAtEnd();
  if (parser.Peek() == '}') {
    parser.Advance();
    return finish();
  }
  std::string key;
  std::string text;
  for (;;) {
    key.clear();
    if (auto r = parser.Key(&key); !r) return r;
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.Name == key) field = &f;
    }
    parser.SkipSpace();
    if (parser.AtEnd()) return parser.FailAtEnd();
    if (field == nullptr) {
      if (auto r = parser.Value(1); !r) return r;
    } else if (options.WholeDocument || field->Kind == FieldKind::kVerbatim) {
      const unsigned char* start = parser.Position();
      if (auto r = parser.Value(1); !r) return r;
      const std::string_view value(reinterpret_cast<const char*>(start),
                                   static_cast<size_t>(parser.Position() - start));
      if (options.WholeDocument) {
        last[static_cast<size_t>(field - fields.begin())] = value;
      } else {
        *field->View = value;
        if (field->Present != nullptr) *field->Present = true;
      }
    } else if (field->Kind == FieldKind::kRawView) {
      const unsigned char* start = parser.Position();
      field->Value->clear();
      parser.BeginLazy(field->Value);
      auto r = parser.Value(1);
      const bool rewritten = parser.EndLazy();
      if (!r) return r;
      *field->View = rewritten ? std::string_view(*field->Value)
                               : std::string_view(reinterpret_cast<const char*>(start),
                                                  static_cast<size_t>(parser.Position() - start));
      if (field->Present != nullptr) *field->Present = true;
    } else if (field->Kind == FieldKind::kInt64) {
      const unsigned char* start = parser.Position();
      const unsigned char c = parser.Peek();
      if (auto r = parser.Value(1); !r) return r;
      if (field->Present != nullptr) *field->Present = true;
      if (c != 'n' && !type_error) {
        const std::string_view number(reinterpret_cast<const char*>(start),
                                      static_cast<size_t>(parser.Position() - start));
        type_error = readInt64(key, number, field->Number);
      }
    } else if (field->Kind == FieldKind::kRaw) {
      text.clear();
      parser.SetOut(&text);
      auto r = parser.Value(1);
      parser.SetOut(nullptr);
      if (!r) return r;
      field->Value->swap(text);
      if (field->Present != nullptr) *field->Present = true;
    } else {
      const unsigned char c = parser.Peek();
      if (field->Present != nullptr) *field->Present = true;
      if (c == '"') {
        text.clear();
        if (auto r = parser.String(&text); !r) return r;
        field->Value->swap(text);
      } else {
        if (auto r = parser.Value(1); !r) return r;
        if (c != 'n' && !type_error) {
          type_error =
              typeFailure(DecodeFailure::Kind::kWrongType, key, FieldKind::kString, kindName(c));
        }
      }
    }
    parser.SkipSpace();
    if (parser.AtEnd()) return parser.FailAtEnd();
    const unsigned char c = parser.Peek();
    parser.Advance();
    if (c == '}') break;
    if (c != ',') return parser.Invalid(c, "after object key:value pair");
  }
  return finish();
}

}  // namespace

Result<void> DecodeObject(std::string_view in, std::initializer_list<Field> fields) {
  return DecodeObject(in, fields, DecodeOptions{});
}

Result<void> DecodeObject(std::string_view in, std::initializer_list<Field> fields,
                          const DecodeOptions& options) {
  parser parser(in, nullptr, options.MaxDepth, options.RejectInvalidUTF8);
  auto r = scanObject(parser, fields, options);
  // Type errors carry their failure already; the rest are the parser's own.
  if (r || r.error().As<DecodeFailure>() != nullptr) return r;
  return Fail(Error::WithPayload(parser.Failure(in), r.error().Message()));
}

Result<void> DecodeArray(std::string_view in, std::vector<std::string_view>* elements) {
  elements->clear();
  parser parser(in, nullptr);
  parser.SkipSpace();
  if (parser.AtEnd()) return parser.FailAtEnd();
  const unsigned char first = parser.Peek();
  if (first != '[') {
    if (auto r = parser.Value(0); !r) return r;
    if (auto r = parser.End(); !r) return r;
    if (first == 'n') return {};
    return Fail(Errorf("json: cannot unmarshal {} into an array", kindName(first)));
  }
  parser.Advance();
  parser.SkipSpace();
  if (parser.AtEnd()) return parser.FailAtEnd();
  if (parser.Peek() == ']') {
    parser.Advance();
    return parser.End();
  }
  for (;;) {
    parser.SkipSpace();
    const unsigned char* start = parser.Position();
    if (auto r = parser.Value(1); !r) return r;
    elements->emplace_back(reinterpret_cast<const char*>(start), static_cast<size_t>(parser.Position() - start));
    parser.SkipSpace();
    if (parser.AtEnd()) return parser.FailAtEnd();
    const unsigned char c = parser.Peek();
    parser.Advance();
    if (c == ']') break;
    if (c != ',') return parser.Invalid(c, "after array element");
  }
  return parser.End();
}

}  // namespace vexa::json
