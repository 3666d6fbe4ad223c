// Raw JSON text: validation, compaction and member lookup in one pass over the
// bytes, without building a document tree, so that number text, escapes and
// member order pass through byte for byte and a large value costs one copy.
//
// The parser follows RFC 8259 strictly (one value, optional white space
// around it, nothing after it) and limits nesting to kMaxDepth so that deep
// input cannot exhaust the stack; it works iteratively in any case. Inside
// strings, bytes that are not valid UTF-8 are not an error: each byte that does
// not begin a valid sequence is replaced by one U+FFFD (written as \ufffd), so
// that everything this module writes is valid UTF-8 and a client's stray byte
// costs one character, not the message.
//
// Everything written is compact (no white space between tokens, so never a
// line feed) and safe to embed in HTML: "<", ">", "&", U+2028 and U+2029
// inside strings are written as \u003c, \u003e, \u0026, \u2028 and \u2029.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/error.h"

namespace vexa::json {

inline constexpr int kMaxDepth = 10000;

// Validates `in` as exactly one JSON value and appends its compact form to
// `out`. On failure `out` keeps whatever was appended before the error.
Result<void> AppendCompact(std::string& out, std::string_view in);
// The compact form of `in`, or the syntax error.
Result<std::string> Compact(std::string_view in);
// Validates `in` as exactly one JSON value.
Result<void> Validate(std::string_view in);
// Validates `in` as exactly one JSON value and returns its compact form in
// the same pass: a view into `in` when `in` already is compact (white space
// around the value aside), which is the common case and costs no copy;
// otherwise the compacted text, written into `storage`.
Result<std::string_view> CompactView(std::string_view in, std::string& storage);

// Decodes `in`, which must be exactly one JSON string, to its UTF-8 text
// (invalid UTF-8 becomes U+FFFD).
Result<std::string> DecodeString(std::string_view in);

// Appends `s` as a JSON string literal, escaped as described above; control
// characters are escaped and invalid UTF-8 becomes \ufffd.
void AppendString(std::string& out, std::string_view s);

// The members DecodeObject looks for.
enum class FieldKind {
  kString,   // a JSON string (decoded) or null (leaves the value as it was)
  kRaw,      // any JSON value, kept as its compact text ("null" included)
  kRawView,  // the same as a view: into the input when the value is already compact, else into `value`
  kInt64,    // an integer in the range of a signed 64-bit number, or null (leaves the value as it was)
  kVerbatim, // any JSON value, as a view of its text exactly as it stands in the input
};
struct Field {
  std::string_view Name;
  FieldKind Kind;
  std::string* Value;           // kString, kRaw; kRawView's storage when it must compact
  bool* Present = nullptr;      // set to true when the member appears, with any value
  std::string_view* View = nullptr;  // kRawView, kVerbatim
  std::int64_t* Number = nullptr;    // kInt64
};
inline Field RawViewField(std::string_view name, std::string_view* view, std::string* storage,
                          bool* present = nullptr) {
  return Field{name, FieldKind::kRawView, storage, present, view};
}
inline Field VerbatimField(std::string_view name, std::string_view* view, bool* present = nullptr) {
  return Field{name, FieldKind::kVerbatim, nullptr, present, view};
}
inline Field Int64Field(std::string_view name, std::int64_t* number, bool* present = nullptr) {
  return Field{name, FieldKind::kInt64, nullptr, present, nullptr, number};
}
inline Field StringField(std::string_view name, std::string* value, bool* present = nullptr) {
  return Field{name, FieldKind::kString, value, present};
}

// How DecodeObject reads its input. The defaults are the rules for messages
// from the wire: nesting up to kMaxDepth, invalid UTF-8 replaced by U+FFFD.
// Files and replies that this program wrote as one document and reads back as
// one set the others, so that damage shows as an error.
struct DecodeOptions {
  // Containers nested deeper than this are a syntax error.
  int MaxDepth = kMaxDepth;
  // Invalid UTF-8 inside a string is a syntax error instead of U+FFFD.
  bool RejectInvalidUTF8 = false;
  // Only the first value is read; whatever follows it is not looked at.
  bool FirstValueOnly = false;
  // Each field is judged by its last occurrence (so a later null makes it
  // absent and a later good value forgives an earlier bad one), and the first
  // wrong field in the table's order is reported, as a reader that builds the
  // whole document before looking fields up would.
  bool WholeDocument = false;
};

// What made DecodeObject fail, carried by its errors (Error::As) for readers
// that word their own messages, such as those of stored files whose values
// must never be quoted.
struct DecodeFailure : ErrorPayload {
  enum class Kind {
    kSyntax,     // not JSON; `reason` says why without quoting the input
    kTooDeep,    // nested deeper than max_depth
    kNotObject,  // the value is not an object (nor null); `found` is its kind
    kWrongType,  // `member` is neither null nor of its field's kind (`expected`); `found` is its
                 // kind
    kOverflow,   // `member` is an integer outside the signed 64-bit range
  };
  Kind What = Kind::kSyntax;
  std::size_t Offset = 0;                   // kSyntax, kTooDeep: where in the input reading stopped
  std::string Reason;                       // kSyntax
  std::string Member;                       // kWrongType, kOverflow
  FieldKind Expected = FieldKind::kString;  // kWrongType
  std::string_view
      Found;  // kNotObject, kWrongType: "object", "array", "string", "bool", "null" or "number"
};

// Decodes selected members of an object into the fields given: `in` must be one valid JSON value; the literal null sets nothing and
// succeeds; an object sets the fields whose names match exactly (the last of
// duplicate members wins) and ignores other members; any other value, and a
// kString member that is neither a string nor null, is a type error. Syntax
// errors anywhere in `in` are reported before type errors. Fields not found
// are left untouched.
Result<void> DecodeObject(std::string_view in, std::initializer_list<Field> fields);
// The same with other reading rules; its errors carry a DecodeFailure.
Result<void> DecodeObject(std::string_view in, std::initializer_list<Field> fields,
                          const DecodeOptions& options);

// Splits `in`, which must be one JSON value, into the texts of its elements
// exactly as they stand: an array gives its elements, the literal null none;
// any other value is a type error.
Result<void> DecodeArray(std::string_view in, std::vector<std::string_view>* elements);

}  // namespace vexa::json
