#include "shared/json/raw.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <string>

namespace vexa::json {
namespace {

TEST(CompactTest, KeepsTokensAsWrittenAndEscapesHtml) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"white space dropped", " {\r\n\t\"a\" : [ 1 , 2 ] ,\n \"b\":{ } }\n", R"({"a":[1,2],"b":{}})"},
      {"number text kept", R"([1.0e+2, -0, 1E-7, 123456789012345678901234567890, 0.50])",
       "[1.0e+2,-0,1E-7,123456789012345678901234567890,0.50]"},
      {"member order and duplicates kept", R"({"z":1,"a":2,"z":3})", R"({"z":1,"a":2,"z":3})"},
      {"escapes kept as written", R"(["\u0041\/\n\"\\\ud83d\ude00"])", R"(["\u0041\/\n\"\\\ud83d\ude00"])"},
      {"html characters escaped", R"({"<a>":"x<y>&z"})", R"({"\u003ca\u003e":"x\u003cy\u003e\u0026z"})"},
      {"line and paragraph separators escaped", "[\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"]", R"(["a\u2028b\u2029"])"},
      {"other UTF-8 kept", "\"h\xC3\xA9llo \xE2\x80\x94 \xF0\x9F\x8E\xAC\"", "\"h\xC3\xA9llo \xE2\x80\x94 \xF0\x9F\x8E\xAC\""},
      {"invalid UTF-8 replaced", "[\"a\xFF" "b\xC3\"]", R"(["a\ufffdb\ufffd"])"},
      {"overlong and surrogate encodings replaced", "\"\xC0\xAF\xED\xA0\x80\"",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"literals", " [true,false,null] ", "[true,false,null]"},
      {"scalar top level", " \"x\" ", "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Compact(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(Validate(c.in).has_value());
  }
}

TEST(CompactTest, SeesEverySpecialByteWhereverItFallsInALongString) {
  // Long strings are scanned a word at a time; a byte that needs attention must
  // be seen at any offset within and across words.
  struct Special {
    std::string in, out;
  };
  const Special specials[] = {
      {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}, {"\\\"", "\\\""}, {"\\\\", "\\\\"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", "\\u2028"}, {"\xFF", "\\ufffd"}, {"\x7F", "\x7F"},
  };
  for (const auto& sp : specials) {
    for (size_t offset = 0; offset < 40; ++offset) {
      const std::string head(offset, 'a'), tail(39 - offset, 'b');
      auto got = Compact("\"" + head + sp.in + tail + "\"");
      ASSERT_TRUE(got.has_value()) << offset << ": " << got.error().Message();
      EXPECT_EQ(*got, "\"" + head + sp.out + tail + "\"") << "offset " << offset;
    }
  }
  for (size_t offset = 0; offset < 40; ++offset) {
    const std::string head(offset, 'a');
    EXPECT_FALSE(Validate("\"" + head + "\n" + std::string(39 - offset, 'b') + "\"").has_value()) << offset;
    EXPECT_FALSE(Validate("\"" + head).has_value()) << "unterminated, length " << offset;
  }
}

TEST(CompactTest, RejectsWhatIsNotOneJsonValue) {
  struct Case {
    std::string name, in, error;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blanks", "   ", "unexpected end of JSON input"},
      {"truncated object", R"({"a":1)", "unexpected end of JSON input"},
      {"truncated string", R"(["abc)", "unexpected end of JSON input"},
      {"trailing garbage", "{} x", "invalid character 'x' after top-level value"},
      {"two values", "1 2", "invalid character '2' after top-level value"},
      {"trailing comma", "[1,]", "invalid character ']' looking for beginning of value"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"unquoted key", "{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"bare minus", "[-]", "invalid character ']' in numeric literal"},
      {"bad fraction", "1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"bad exponent", "1e+", "unexpected end of JSON input"},
      {"plus sign", "+1", "invalid character '+' looking for beginning of value"},
      {"raw control character", "\"a\tb\"", "invalid character '\\x09' in string literal"},
      {"raw line feed", "\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"short unicode escape", R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"misspelt literal", "nul", "unexpected end of JSON input"},
      {"wrong literal", "trve", "invalid character 'v' in literal true (expecting 'u')"},
      {"NaN", "NaN", "invalid character 'N' looking for beginning of value"},
      {"binary garbage", std::string("\x00\x01\xFE", 3), "invalid character '\\x00' looking for beginning of value"},
      {"lone bracket", "]", "invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Compact(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_FALSE(Validate(c.in).has_value());
  }
}

TEST(CompactTest, LimitsNestingWithoutRecursion) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(Validate(nested(kMaxDepth, '[', ']')).has_value());
  auto too_deep = Validate(nested(kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Message(), "exceeded max depth");

  std::string objects;
  for (int i = 0; i < kMaxDepth + 1; ++i) objects += "{\"a\":";
  objects += '1';
  objects.append(kMaxDepth + 1, '}');
  EXPECT_FALSE(Validate(objects).has_value());

  // Far deeper than any stack would survive if this recursed.
  EXPECT_FALSE(Validate(std::string(5'000'000, '[')).has_value());
}

// Whatever the input, a successful compaction is valid JSON that means the same
// thing and holds no raw line feed.
TEST(CompactTest, AgreesWithAFullParserOnRandomDocuments) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::function<nlohmann::json(int)> make = [&](int depth) -> nlohmann::json {
    switch (depth > 3 ? pick(4) : pick(6)) {
      case 0: return pick(2) == 0;
      case 1: return pick(1000) - 500;
      case 2: return std::string("s<&>\xE2\x80\x94\n\"") + std::to_string(pick(100));
      case 3: return nullptr;
      case 4: {
        auto a = nlohmann::json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        auto o = nlohmann::json::object();
        for (int i = pick(4); i > 0; --i) o[fmt::format("k{}<", pick(10))] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    nlohmann::json doc = make(0);
    std::string pretty = doc.dump(2);
    auto got = Compact(pretty);
    ASSERT_TRUE(got.has_value()) << got.error().Message() << "\n" << pretty;
    EXPECT_EQ(got->find('\n'), std::string::npos);
    EXPECT_EQ(got->find('<'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(*got), doc) << pretty;
    // The lazy form agrees on the pretty text, and on the compact text it points into its input.
    std::string storage;
    for (const std::string& in : {pretty, doc.dump()}) {
      auto view = CompactView(in, storage);
      ASSERT_TRUE(view.has_value()) << view.error().Message();
      EXPECT_EQ(*view, *Compact(in));
    }
  }
}

TEST(AppendStringTest, EscapesForSafeOutput) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"plain", "hello", "\"hello\""},
      {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"control characters", std::string("\n\r\t\x01\x1f\x00", 6), R"("\n\r\t\u0001\u001f\u0000")"},
      {"html", "<script>&", R"("\u003cscript\u003e\u0026")"},
      {"em dash and ellipsis kept", "a \xE2\x80\x94 b\xE2\x80\xA6", "\"a \xE2\x80\x94 b\xE2\x80\xA6\""},
      {"separators", "\xE2\x80\xA8", R"("\u2028")"},
      {"invalid UTF-8", "/home/\xFFx", R"("/home/\ufffdx")"},
      {"truncated sequence at end", "ab\xE2\x80", R"("ab\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(Validate(out).has_value());
  }
}

TEST(DecodeObjectTest, FillsNamedMembersLikeGo) {
  struct Case {
    std::string name, in;
    bool ok;
    std::string method, id;
    bool has_id;
  };
  const Case cases[] = {
      {"request", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", true, "ping", "7", true},
      {"id text compacted, order kept", R"({"id": { "b" : 1, "a" : [ 1.50 ] }, "method":"x"})", true, "x",
       R"({"b":1,"a":[1.50]})", true},
      {"null id is present", R"({"id":null,"method":"m"})", true, "m", "null", true},
      {"string id keeps quotes", R"({"id":"1"})", true, "", R"("1")", true},
      {"no id", R"({"method":"notifications/initialized"})", true, "notifications/initialized", "", false},
      {"literal null", "null", true, "", "", false},
      {"empty object", " {} ", true, "", "", false},
      {"null method leaves it empty", R"({"method":null,"id":1})", true, "", "1", true},
      {"escaped method decoded", R"({"method":"tools\/list\u0021"})", true, "tools/list!", "", false},
      {"escaped key matches", R"({"\u006dethod":"ping"})", true, "ping", "", false},
      {"names are case-sensitive", R"({"Method":"ping","ID":1})", true, "", "", false},
      {"last duplicate wins", R"({"method":"a","id":1,"method":"b","id":2})", true, "b", "2", true},
      {"unknown members ignored", R"({"x":{"deep":[1,2,{"y":null}]},"method":"m"})", true, "m", "", false},
      {"method that is a number", R"({"id":1,"method":5})", false, "", "", false},
      {"jsonrpc that is an object", R"({"jsonrpc":{},"method":"m"})", false, "", "", false},
      {"array", "[]", false, "", "", false},
      {"batch", R"([{"id":1,"method":"ping"}])", false, "", "", false},
      {"string", R"("ping")", false, "", "", false},
      {"number", "1", false, "", "", false},
      {"syntax error after members", R"({"method":"m",})", false, "", "", false},
      {"trailing garbage", R"({"method":"m"}})", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string jsonrpc, method, id, params;
    bool has_id = false;
    auto r = DecodeObject(c.in, {{"jsonrpc", FieldKind::kString, &jsonrpc},
                                 {"id", FieldKind::kRaw, &id, &has_id},
                                 {"method", FieldKind::kString, &method},
                                 {"params", FieldKind::kRaw, &params}});
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(method, c.method);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(has_id, c.has_id);
  }
}

TEST(DecodeObjectTest, ReportsSyntaxErrorsBeforeTypeErrors) {
  std::string method;
  auto r = DecodeObject(R"({"method":5,)", {{"method", FieldKind::kString, &method}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected end of JSON input");

  r = DecodeObject(R"({"method":5})", {{"method", FieldKind::kString, &method}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(json: cannot unmarshal number into member "method" of type string)");
}

TEST(DecodeObjectTest, DecodedStringsAreValidUtf8) {
  std::string method;
  auto r = DecodeObject("{\"method\":\"a\xFF\\ud800\\udc00\\udc00<\"}", {{"method", FieldKind::kString, &method}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(method, "a\xEF\xBF\xBD\xF0\x90\x80\x80\xEF\xBF\xBD<");
}

TEST(DecodeStringTest, DecodesOneStringAndNothingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {R"( "plain" )", "plain"},
      {R"("tab\tquote\"slash\/\u00e9\ud83c\udfac")", "tab\tquote\"slash/\u00e9\U0001F3AC"},
      {"\"bad \xC3(\"", "bad \xEF\xBF\xBD("},
      {R"("")", ""},
      {"", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {R"("unterminated)", std::nullopt},
      {R"("bad escape \x")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeString(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
}


TEST(CompactViewTest, ViewsCompactInputAndRewritesTheRest) {
  struct Case {
    std::string name, in, want;
    bool view;  // the answer points into the input
  };
  const Case cases[] = {
      {"compact object", R"({"a":[1,2.50,"x"],"b":null})", R"({"a":[1,2.50,"x"],"b":null})", true},
      {"space around the value only", "  [1,2] \n", "[1,2]", true},
      {"escapes kept as written", R"("a\u0041\n")", R"("a\u0041\n")", true},
      {"multi-byte text", "\"caf\xC3\xA9 \xF0\x9F\x8E\xAC\"", "\"caf\xC3\xA9 \xF0\x9F\x8E\xAC\"", true},
      {"space inside", R"({"a": 1})", R"({"a":1})", false},
      {"space late in a long value", std::string(R"({"a":")") + std::string(100, 'x') + R"(", "b":2})",
       std::string(R"({"a":")") + std::string(100, 'x') + R"(","b":2})", false},
      {"html escaped", R"(["<b>&"])", R"(["\u003cb\u003e\u0026"])", false},
      {"invalid utf-8 replaced", "[\"a\xFF" "b\"]", R"(["a\ufffdb"])", false},
      {"line separator escaped", "\"a\xE2\x80\xA8\"", R"("a\u2028")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string storage;
    auto got = CompactView(c.in, storage);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(*got, *Compact(c.in)) << "agrees with Compact";
    const bool points_into_input = got->data() >= c.in.data() && got->data() < c.in.data() + c.in.size();
    EXPECT_EQ(points_into_input, c.view);
  }
  std::string storage;
  EXPECT_FALSE(CompactView("[1,", storage).has_value());
  EXPECT_FALSE(CompactView("[1] x", storage).has_value());
  EXPECT_FALSE(CompactView("", storage).has_value());
}

TEST(DecodeObjectTest, RawViewsAndIntegers) {
  struct Case {
    std::string name, in;
    bool ok;
    std::string params;
    std::int64_t code;
  };
  const Case cases[] = {
      {"compact params viewed", R"({"params":{"a":1},"code":-32601})", true, R"({"a":1})", -32601},
      {"params compacted", R"({"params":{ "a" : "<" },"code":7})", true, R"({"a":"\u003c"})", 7},
      {"int64 limits", R"({"code":-9223372036854775808})", true, "", INT64_MIN},
      {"null code leaves it", R"({"code":null})", true, "", 42},
      {"code too large", R"({"code":9223372036854775808})", false, "", 0},
      {"code with a fraction", R"({"code":1.0})", false, "", 0},
      {"code with an exponent", R"({"code":1e2})", false, "", 0},
      {"code that is a string", R"({"code":"1"})", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string storage;
    std::string_view params;
    std::int64_t code = 42;
    bool has_code = false;
    auto r = DecodeObject(c.in, {RawViewField("params", &params, &storage), Int64Field("code", &code, &has_code)});
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!c.ok) {
      EXPECT_EQ(r.error().Message().find("9223372036854775808"), std::string::npos) << "numbers are not quoted";
      continue;
    }
    EXPECT_EQ(params, c.params);
    EXPECT_EQ(code, c.code);
  }
}

// Files and replies read back as one document: what each field ends up as,
// and what the failure says about why, without quoting the input.
TEST(DecodeObjectTest, WholeDocumentReading) {
  using Kind = DecodeFailure::Kind;
  struct Case {
    std::string name, in;
    std::optional<Kind> fails;  // nullopt: success
    std::string text_want = "", member = "";
    std::int64_t number_want = 0;
  };
  const Case cases[] = {
      {"fields in any order", R"({"n":-3,"x":[1],"s":"a"})", std::nullopt, "a", "", -3},
      {"null means absent", R"({"s":null,"n":null})", std::nullopt, "", "", 0},
      {"a later null wins", R"({"s":"a","s":null})", std::nullopt, "", "", 0},
      {"a later good value forgives", R"({"s":1,"s":"b"})", std::nullopt, "b", "", 0},
      {"literal null", "null", std::nullopt},
      {"not an object", "[]", Kind::kNotObject},
      {"first wrong field in table order", R"({"n":"1","s":true})", Kind::kWrongType, "", "s"},
      {"fraction", R"({"n":1.0})", Kind::kWrongType, "", "n"},
      {"too large", R"({"n":9223372036854775808})", Kind::kOverflow, "", "n"},
      {"beyond even unsigned", R"({"n":18446744073709551616})", Kind::kWrongType, "", "n"},
      {"too negative", R"({"n":-9223372036854775809})", Kind::kWrongType, "", "n"},
      {"trailing value", R"({"s":"a"} {})", Kind::kSyntax},
      {"invalid UTF-8", "{\"s\":\"SECRET\xff\"}", Kind::kSyntax},
      {"three levels", R"({"x":[[1]]})", std::nullopt},
      {"four levels", R"({"x":[[[1]]]})", Kind::kTooDeep},
  };
  DecodeOptions options;
  options.MaxDepth = 3;
  options.RejectInvalidUTF8 = true;
  options.WholeDocument = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s;
    std::int64_t n = 0;
    auto r = DecodeObject(c.in, {StringField("s", &s), Int64Field("n", &n)}, options);
    ASSERT_EQ(r.has_value(), !c.fails) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(s, c.text_want);
      EXPECT_EQ(n, c.number_want);
      continue;
    }
    const auto* failure = r.error().As<DecodeFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->What, *c.fails);
    EXPECT_EQ(failure->Member, c.member);
    EXPECT_EQ(failure->Reason.find("SECRET"), std::string::npos);
    EXPECT_EQ(r.error().Message().find("SECRET"), std::string::npos);
  }
}

TEST(DecodeObjectTest, FirstValueOnlyIgnoresWhatFollows) {
  DecodeOptions options;
  options.FirstValueOnly = true;
  std::string s;
  ASSERT_TRUE(DecodeObject(R"({"s":"a"} trailing {"x")", {StringField("s", &s)}, options));
  EXPECT_EQ(s, "a");
  // The first value itself must still be whole, and the reason names no input character.
  auto r = DecodeObject(R"({"s":Sx})", {StringField("s", &s)}, options);
  ASSERT_FALSE(r);
  const auto* failure = r.error().As<DecodeFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->What, DecodeFailure::Kind::kSyntax);
  EXPECT_EQ(failure->Offset, 5u);
  EXPECT_EQ(failure->Reason, "invalid character looking for beginning of value");
}

}  // namespace
}  // namespace vexa::json
