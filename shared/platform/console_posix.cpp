#include "shared/platform/console.h"

namespace vexa::platform {

// Terminals are switched through stty here.
std::optional<Result<std::function<void()>>> DisableConsoleEcho() { return std::nullopt; }

}  // namespace vexa::platform
