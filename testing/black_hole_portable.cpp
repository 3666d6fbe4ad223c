#include "testing/black_hole.h"

namespace vexa::testing {

bool DropEverythingArriving([[maybe_unused]] rawsock::Handle socket) { return false; }

}  // namespace vexa::testing
