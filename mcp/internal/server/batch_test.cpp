#include "mcp/internal/server/batch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexa::mcp::server {
namespace {

TEST(BatchTest, SplitsTheTopLevelElementsOnly) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", "[]", {}},
      {"blanks everywhere", " [ {\"id\" : 1} ,\t{ \"id\":2 } ] ", {R"({"id":1})", R"({"id":2})"}},
      {"commas and brackets inside strings",
       R"([{"method":"a,b]}"},{"id":"[\"x\",{"}])",
       {R"({"method":"a,b]}"})", R"({"id":"[\"x\",{"})"}},
      {"an escaped backslash before a closing quote", R"([{"a":"\\"},2])", {R"({"a":"\\"})", "2"}},
      {"nested arrays and objects",
       R"([{"p":[1,[2,{"q":[]}]]},[3],null])",
       {R"({"p":[1,[2,{"q":[]}]]})", "[3]", "null"}},
      {"numbers kept as written", "[1.0e+2, -0]", {"1.0e+2", "-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = splitBatch(c.line);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(BatchTest, RefusesWhatIsNotOneArray) {
  for (const char* line : {"[", "[1,]", "[1] [2]", "{\"id\":1}", "\"[\"", ""}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(splitBatch(line));
  }
}

TEST(BatchTest, TheLastResponseGetsTheWholeArray) {
  batchReply one(1);
  EXPECT_EQ(one.Add("{\"id\":1}"), "[{\"id\":1}]");

  // The responses arrive one after another, in any order of their requests.
  constexpr int kRequests = 8;
  batchReply reply(kRequests);
  std::vector<std::optional<std::string>> got(kRequests);
  for (int i : {3, 0, 7, 1, 6, 2, 5, 4}) got[i] = reply.Add("{\"id\":" + std::to_string(i) + "}");
  int arrays = 0;
  for (const auto& g : got) {
    if (!g) continue;
    ++arrays;
    EXPECT_EQ(g->front(), '[');
    for (int i = 0; i < kRequests; ++i)
      EXPECT_NE(g->find("{\"id\":" + std::to_string(i) + "}"), std::string::npos);
  }
  EXPECT_EQ(arrays, 1);
  EXPECT_TRUE(got[4]) << "the last one added gets the array";
}

}  // namespace
}  // namespace vexa::mcp::server
