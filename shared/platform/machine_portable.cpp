#include "shared/platform/env.h"
#include "shared/platform/machine.h"

namespace vexa::platform {

std::optional<std::string> MachineName() { return HostName(); }

}  // namespace vexa::platform
