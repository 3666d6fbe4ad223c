#include "mcp/internal/server/revision.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::mcp::server {
namespace {

TEST(RevisionTest, AnswersTheRequestedRevisionWhenSupportedElseTheNewest) {
  struct Case {
    std::string requested;
    std::string answer;
    bool warn;
  };
  const Case cases[] = {
      {"2024-11-05", "2024-11-05", false}, {"2025-03-26", "2025-03-26", false},
      {"2025-06-18", "2025-06-18", false},  // Gemini CLI, Codex CLI
      {"2025-11-25", "2025-11-25", false},  // Claude Code
      {"", "2025-11-25", false},            // the client named none
      {"2026-07-28", "2025-11-25", true},   // handshake-less era: not spoken here
      {"2024-10-07", "2025-11-25", true},   // a draft that never shipped
      {"2025-06-18 ", "2025-11-25", true},  // compared exactly
      {"latest", "2025-11-25", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("requested '" + c.requested + "'");
    auto choice = ChooseRevision(c.requested);
    EXPECT_EQ(choice.Answer, c.answer);
    EXPECT_EQ(choice.Warn, c.warn);
  }
}

TEST(RevisionTest, OnlyTheRevisionThatHasBatchesAcceptsThem) {
  for (auto revision : kSupportedRevisions) {
    SCOPED_TRACE(std::string(revision));
    EXPECT_EQ(AcceptsBatches(revision), revision == "2025-03-26");
  }
  EXPECT_FALSE(AcceptsBatches(""));
}

}  // namespace
}  // namespace vexa::mcp::server
