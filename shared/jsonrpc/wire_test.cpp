#include "shared/jsonrpc/wire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vexa::jsonrpc {
namespace {

TEST(WireTest, DecodesResponsesAsTypedRecords) {
  struct Case {
    std::string name, in;
    bool ok;
    std::string result;
    std::optional<std::int64_t> error_code;
    std::string error_message, error_data;
  };
  const Case cases[] = {
      {"result", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})", true, R"({"tools":[]})", {}, "", ""},
      {"result compacted", R"({"id":1,"result":{ "a" : [1, 2] }})", true, R"({"a":[1,2]})", {}, "", ""},
      {"error", R"({"id":1,"error":{"code":-32601,"message":"nope","data":{ "x": 1 }}})", true, "", -32601,
       "nope", R"({ "x": 1 })"},
      {"null members unset", R"({"jsonrpc":null,"id":null,"error":null})", true, "", {}, "", ""},
      {"last duplicate error wins", R"({"error":{"code":1},"error":null})", true, "", {}, "", ""},
      {"literal null", "null", true, "", {}, "", ""},
      {"neither result nor error", R"({"id":1})", true, "", {}, "", ""},
      {"string id", R"({"id":"1","result":{}})", false, "", {}, "", ""},
      {"fractional id", R"({"id":1.5,"result":{}})", false, "", {}, "", ""},
      {"jsonrpc a number", R"({"jsonrpc":2,"result":{}})", false, "", {}, "", ""},
      {"error a string", R"({"error":"bad"})", false, "", {}, "", ""},
      {"error code a string", R"({"error":{"code":"1"}})", false, "", {}, "", ""},
      {"array", "[]", false, "", {}, "", ""},
      {"not JSON", "<html>", false, "", {}, "", ""},
      {"empty", "", false, "", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    auto ok = DecodeResponse(c.in, r, ResultForm::kCompact);
    ASSERT_EQ(ok.has_value(), c.ok) << (ok ? "" : ok.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(r.Result, c.result);
    ASSERT_EQ(r.Error.has_value(), c.error_code.has_value());
    if (!r.Error) continue;
    EXPECT_EQ(r.Error->Code, *c.error_code);
    EXPECT_EQ(r.Error->Message, c.error_message);
    EXPECT_EQ(r.Error->Data, c.error_data);
  }
  Response r;
  ASSERT_TRUE(DecodeResponse(R"({"result": { "a" : 1 } })", r));
  EXPECT_EQ(r.Result, R"({ "a" : 1 })") << "as it stands unless asked to compact";
}

TEST(WireTest, WritesCompactMessagesThatReadBack) {
  std::string out;
  AppendRequest(out, 7, "tools/call", R"({"name":"x","arguments":{}})");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{}}})");
  out.clear();
  AppendRequest(out, 1, "tools/list", std::nullopt);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");

  out.clear();
  AppendResultHead(out, R"("a")");
  out += "{}";
  out += kResultTail;
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":"a","result":{}})");

  out.clear();
  AppendError(out, "", kParseError, "Parse error <here>\n");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error \u003chere\u003e\n"}})");

  out.clear();
  AppendNotification(out, "notifications/tools/list_changed");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");

  Message msg;
  ASSERT_TRUE(DecodeMessage(R"({"jsonrpc":"2.0","id": [ 1 ],"method":"m","params":{"a":1}})", msg));
  EXPECT_EQ(msg.ID, "[1]");
  EXPECT_EQ(msg.Params, R"({"a":1})");
  EXPECT_TRUE(msg.HasID && msg.HasParams);
  // A message decoded again forgets what the last one had.
  ASSERT_TRUE(DecodeMessage(R"({"method":"n"})", msg));
  EXPECT_FALSE(msg.HasID || msg.HasParams);
  EXPECT_EQ(msg.Method, "n");
}

}  // namespace
}  // namespace vexa::jsonrpc
