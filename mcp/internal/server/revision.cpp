#include "mcp/internal/server/revision.h"

#include <algorithm>

namespace vexa::mcp::server {

RevisionChoice ChooseRevision(std::string_view requested) {
  auto it = std::find(kSupportedRevisions.begin(), kSupportedRevisions.end(), requested);
  if (it != kSupportedRevisions.end()) return {*it, false};
  // A client that names no revision gets our newest without a warning: there is
  // nothing the user could act on.
  return {kNewestRevision, !requested.empty()};
}

bool AcceptsBatches(std::string_view revision) { return revision == "2025-03-26"; }

}  // namespace vexa::mcp::server
