// Echo control for a console on standard input, where the OS offers it
// through its own API rather than through the stty program.
#pragma once

#include <functional>
#include <optional>

#include "shared/core/error.h"

namespace vexa::platform {

// Turns off echo of typed input on the console that is standard input and
// returns the step that restores the earlier state. nullopt where this OS has
// no such API (echo then goes through stty); an error when standard input is
// not a console or the console refused.
std::optional<Result<std::function<void()>>> DisableConsoleEcho();

}  // namespace vexa::platform
