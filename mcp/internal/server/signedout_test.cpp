#include "mcp/internal/server/signedout.h"

#include <gtest/gtest.h>

#include "shared/auth/errors.h"

namespace vexa::mcp::server {
namespace {

using nlohmann::json;

// The texts as the assistant must receive them, written out whole so that any
// change to a word, a dash or a line break shows up here.
TEST(SignedOutTest, InstructionsCarryTheReasonIndented) {
  struct Case {
    std::string name;
    Error why;
    std::string reason_block;
  };
  const Case cases[] = {
      {"not authenticated", Error(auth::ErrNotAuthenticated),
       "    Not authenticated with VEXA. Run `vexa-mcp login`, or set VEXA_API_KEY.\n\n"},
      {"several lines: only the first is indented", Error::New("line one\nline two"),
       "    line one\nline two\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signedOutInstructions(c.why),
              "VEXA is installed but not usable on this computer yet, so no filmmaking tools are available.\n"
              "\n"
              "The exact reason:\n"
              "\n" +
                  c.reason_block +
                  "If the filmmaker asks for anything involving VEXA \xE2\x80\x94 their movie, scenes, shots, "
                  "characters, sets, or renders \xE2\x80\x94 tell them that, and tell them to run this in a "
                  "terminal:\n"
                  "\n"
                  "    vexa-mcp login\n"
                  "\n"
                  "It opens their browser to approve this computer and takes about a minute. They do NOT need to "
                  "restart Claude Code afterwards: once it prints \"Approved. You're connected.\", they can just ask "
                  "again and it will work.");
  }
}

TEST(SignedOutTest, ResultNamesTheReasonAndTheCredentialsPath) {
  const Error why = Wrapf(Error(auth::ErrWrongBackend), "{}", Error(auth::ErrWrongBackend));
  json got = signedOutResult(why, "/home/ana/.vexa/credentials.json");
  json want = {
      {"content",
       json::array({{{"type", "text"},
                     {"text",
                      "VEXA's tools cannot run yet. The exact reason:\n"
                      "\n"
                      "    These VEXA credentials are for a different VEXA. Run `vexa-mcp login` to authenticate "
                      "here.\n"
                      "\n"
                      "Tell the filmmaker that reason, and tell them to run this in a terminal:\n"
                      "\n"
                      "    vexa-mcp login\n"
                      "\n"
                      "It opens their browser to approve this computer and takes about a minute. When it prints "
                      "\"Approved. You're connected.\", tell them to ask again \xE2\x80\x94 it will work immediately, "
                      "and they do NOT need to restart Claude Code.\n"
                      "\n"
                      "On a machine with no browser (a build box or an SSH session), `vexa-mcp login --api-key` takes "
                      "a pasted API key instead.\n"
                      "\n"
                      "(Credentials are read from /home/ana/.vexa/credentials.json.)"}}})},
      {"isError", true},
  };
  EXPECT_EQ(got, want);
}

TEST(SignedOutTest, CatalogHoldsTheConnectToolAlone) {
  json want = json::parse(R"({"tools":[{
    "name":"vexa_connect",
    "description":"Connect this computer to the filmmaker's VEXA account. VEXA's filmmaking tools (projects, scenes, shots, characters, sets, renders) are unavailable until this is done. Call this whenever the filmmaker asks for anything involving VEXA and no other VEXA tool exists yet \u2014 it returns the exact steps to give them.",
    "inputSchema":{"type":"object","properties":{}}}]})");
  EXPECT_EQ(signedOutCatalog(), want);
  // Written with its keys in order and the schema's properties as an object, never null.
  EXPECT_EQ(signedOutCatalog()["tools"][0]["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
}

TEST(SignedOutTest, ConnectedResultNamesTheAccount) {
  const char* tail = "). The filmmaking tools are available now \xE2\x80\x94 go ahead and retry what the filmmaker asked for.";
  for (const auto& [account, shown] : {std::pair<std::string, std::string>{"ana@studio.film", "ana@studio.film"},
                                       {"", "this computer"}}) {
    SCOPED_TRACE(shown);
    json got = connectedResult(account);
    EXPECT_EQ(got, (json{{"content", json::array({{{"type", "text"},
                                                   {"text", "VEXA is connected and signed in (" + shown + tail}}})}}));
    EXPECT_FALSE(got.contains("isError"));
  }
}

}  // namespace
}  // namespace vexa::mcp::server
