// The MCP protocol revisions the server speaks with its client, and the
// choice it makes in answer to the revision an `initialize` asks for.
//
// Every revision listed here was read against what a tools-only stdio server
// that relays another server's tools must do, and the server does it: the
// handshake, tools/list and tools/call with results relayed unchanged (so
// `title`, `outputSchema`, `structuredContent`, `_meta` and whatever a later
// revision adds reach the client as the backend wrote them), the list-changed
// notification, cancellation, and JSON-RPC batches received only under the
// one revision that has them. Revisions without an `initialize` handshake
// (2026-07-28 and later) are a different protocol and are not listed: a
// client that speaks both probes with `server/discover`, is refused, and
// falls back to `initialize`.
//
// The backend is spoken to in its own revision (kProtocolVersion), whatever
// the client chose.
//
// Thread safety: pure functions over constant data.
#pragma once

#include <array>
#include <string_view>

namespace vexa::mcp::server {

// Oldest first; the last one is the newest.
inline constexpr std::array<std::string_view, 4> kSupportedRevisions = {
    "2024-11-05",
    "2025-03-26",
    "2025-06-18",
    "2025-11-25",
};
inline constexpr std::string_view kNewestRevision = kSupportedRevisions.back();

// What to answer for the revision an `initialize` asked for (empty when it
// named none).
struct RevisionChoice {
  std::string_view Answer;  // the revision to put in the initialize result
  bool Warn = false;        // true when the client asked for one we do not know
};
RevisionChoice ChooseRevision(std::string_view requested);

// True when the client may send JSON-RPC batches under `revision`: only
// 2025-03-26 has them (2025-06-18 took them out again).
bool AcceptsBatches(std::string_view revision);

}  // namespace vexa::mcp::server
