/*
 * Pins the wording and JSON shape of the signed-out and connected answers for both host kinds. The
 * expected texts are written out here instead of being built from the code's constants, so a
 * wording change needs the matching edit in this file. Calls that leave out the host exercise the
 * default, Claude Code, while the tests for other hosts pass the kind explicitly. Two looser
 * checks cover what must hold for the texts in general: no Claude name in the neutral ones, and a
 * size limit on the instructions.
 */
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
    // Includes the indent before the reason and the blank line after it, so each row shows exactly
    // which line breaks come from the message and which from the surrounding text.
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
  // Wraps the error with a format that prints the error itself. The expected text holds the
  // sentence once, so message() of a wrapped error must give the formatted text alone, without
  // appending the text of the error it wraps.
  const Error why = Wrapf(Error(auth::ErrWrongBackend), "{}", Error(auth::ErrWrongBackend));
  // The file need not exist, since the path is only copied into the last sentence of the text.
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
  // Compares whole objects, so an extra key or a missing isError fails just as a changed word
  // does.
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
  // Begins with the parenthesis that closes the account, so the expected text is the opening, then
  // the shown name, then this tail.
  const char* tail = "). The filmmaking tools are available now \xE2\x80\x94 go ahead and retry what the filmmaker asked for.";
  // Only the first element spells out the pair type; the second is converted to it. Both members
  // are std::string, which lets shown be joined to literals with + below.
  for (const auto& [account, shown] : {std::pair<std::string, std::string>{"ana@studio.film", "ana@studio.film"},
                                       {"", "this computer"}}) {
    SCOPED_TRACE(shown);
    json got = connectedResult(account);
    // The parentheses around the json value are needed: the preprocessor does not treat braces as
    // grouping, so the commas inside would split it into extra macro arguments.
    EXPECT_EQ(got, (json{{"content", json::array({{{"type", "text"},
                                                   {"text", "VEXA is connected and signed in (" + shown + tail}}})}}));
    // The comparison above already excludes the key; this states the rule by itself. Success is
    // shown by leaving isError out, not by setting it to false.
    EXPECT_FALSE(got.contains("isError"));
  }
}

TEST(SignedOutTest, HostKindFollowsTheClientName) {
  // The last two rows guard against loosening the match: a prefix test on "claude" would wrongly
  // accept "claude-ai", and ignoring case would accept "Claude-Code".
  const std::pair<std::string, HostKind> cases[] = {
      {"claude-code", HostKind::kClaudeCode},
      {"", HostKind::kClaudeCode},
      {"gemini-cli-mcp-client", HostKind::kOther},
      {"codex-mcp-client", HostKind::kOther},
      {"claude-ai", HostKind::kOther},  // Claude Desktop is not Claude Code
      {"Claude-Code", HostKind::kOther},
  };
  for (const auto& [name, want] : cases) {
    // The quotes keep the row with the empty name visible in a failure message.
    SCOPED_TRACE("'" + name + "'");
    EXPECT_EQ(HostKindFor(name), want);
  }
}

// Other hosts: no host named, no promise that a restart is never needed, and
// a way out when the host's tool list has not refreshed.
TEST(SignedOutTest, OtherHostsGetHostNeutralTexts) {
  const Error why(auth::ErrNotAuthenticated);
  // A second copy of the hint, because the constant in the source file sits in an unnamed
  // namespace and cannot be reached from here. Both must be changed together.
  const std::string reload =
      "If VEXA's tools have not appeared by then, they should reload this assistant's MCP servers "
      "or start a "
      "new session.";
  // For these hosts the instructions end with the hint itself, with no line break after it.
  EXPECT_EQ(
      signedOutInstructions(why, HostKind::kOther),
      "VEXA is installed but not usable on this computer yet, so no filmmaking tools are "
      "available.\n"
      "\n"
      "The exact reason:\n"
      "\n"
      "    Not authenticated with VEXA. Run `vexa-mcp login`, or set VEXA_API_KEY.\n"
      "\n"
      "If the filmmaker asks for anything involving VEXA \xE2\x80\x94 their movie, scenes, shots, "
      "characters, sets, or renders \xE2\x80\x94 tell them that, and tell them to run this in a "
      "terminal:\n"
      "\n"
      "    vexa-mcp login\n"
      "\n"
      "It opens their browser to approve this computer and takes about a minute. Once it prints "
      "\"Approved. You're connected.\", they can ask again. " +
          reload);

  // Here the hint is followed by a blank line, since the advice for machines without a browser and
  // the credentials path come after it.
  json result = signedOutResult(why, "/home/ana/.vexa/credentials.json", HostKind::kOther);
  EXPECT_EQ(result,
            (json{{"content",
                   json::array({{{"type", "text"},
                                 {"text",
                                  "VEXA's tools cannot run yet. The exact reason:\n"
                                  "\n"
                                  "    Not authenticated with VEXA. Run `vexa-mcp login`, or set "
                                  "VEXA_API_KEY.\n"
                                  "\n"
                                  "Tell the filmmaker that reason, and tell them to run this in a "
                                  "terminal:\n"
                                  "\n"
                                  "    vexa-mcp login\n"
                                  "\n"
                                  "It opens their browser to approve this computer and takes "
                                  "about a minute. When it prints \"Approved. You're "
                                  "connected.\", tell them to ask again. " +
                                      reload +
                                      "\n"
                                      "\n"
                                      "On a machine with no browser (a build box or an SSH "
                                      "session), `vexa-mcp login --api-key` takes a pasted API "
                                      "key instead.\n"
                                      "\n"
                                      "(Credentials are read from "
                                      "/home/ana/.vexa/credentials.json.)"}}})},
                  {"isError", true}}));

  // The same two accounts as in the Claude Code test, so the fallback to "this computer" is shown
  // not to depend on the host kind.
  for (const auto& [account, shown] :
       {std::pair<std::string, std::string>{"ana@studio.film", "ana@studio.film"},
        {"", "this computer"}}) {
    SCOPED_TRACE(shown);
    json got = connectedResult(account, HostKind::kOther);
    EXPECT_EQ(
        got,
        (json{{"content",
               json::array(
                   {{{"type", "text"},
                     {"text", "VEXA is connected and signed in (" + shown +
                                  "). The filmmaking tools are live now. If they are in your tool "
                                  "list, go ahead with what the filmmaker asked for. If this is "
                                  "still the only VEXA tool you have, your tool list has not "
                                  "refreshed: do not call it again; tell the filmmaker to reload "
                                  "this assistant's MCP servers or start a new session, then ask "
                                  "again."}}})}}));
    EXPECT_FALSE(got.contains("isError"));
  }

  // Neither kind's texts name a host they were not written for.
  for (const std::string& text : {signedOutInstructions(why, HostKind::kOther),
                                  signedOutResult(why, "/c", HostKind::kOther).dump(),
                                  connectedResult("", HostKind::kOther).dump()}) {
    // dump() flattens a result to one string, so the search covers keys as well as values. It is
    // case-sensitive, and the whole text is printed on failure.
    EXPECT_EQ(text.find("Claude"), std::string::npos) << text;
  }
}

// Some hosts cut instructions at 2 KB; the longest reason still leaves room.
TEST(SignedOutTest, InstructionsStayWellUnder2KB) {
  // Two reasons times two hosts gives four texts. The length grows with the reason, so an error
  // with a longer message needs a row here to be covered.
  for (const Error& why : {Error(auth::ErrNotAuthenticated), Error(auth::ErrWrongBackend)}) {
    for (HostKind host : {HostKind::kClaudeCode, HostKind::kOther}) {
      // The limit is half of 2 KB: 1023 bytes pass and 1024 fail. size() counts bytes, not
      // characters, so each dash adds three.
      EXPECT_LT(signedOutInstructions(why, host).size(), 1024u);
    }
  }
}

}  // namespace
}  // namespace vexa::mcp::server
