#include "testing/black_hole.h"

namespace vexa::testing {

bool DropEverythingArriving(rawsock::Handle) { return false; }

}  // namespace vexa::testing
