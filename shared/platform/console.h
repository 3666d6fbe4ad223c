// Echo control for the terminal (console, on Windows) that is standard input,
// so that a secret typed there is not shown.
//
// On POSIX systems echo is switched through the stty program, whose standard
// input is ours, and restored to the exact state stty saved; on Windows
// through the console API, with line input kept on so the line is still
// edited and ended by Enter.
//
// Thread safety: changes process-wide terminal state; one caller at a time.
#pragma once

#include <functional>

#include "shared/core/error.h"

namespace vexa::platform {

// Turns off echo of typed input and returns the step that restores the
// earlier state. An error when standard input is not a terminal, the terminal
// refused, or (POSIX) stty is missing or fails; echo then stays as it was.
Result<std::function<void()>> DisableEcho();

}  // namespace vexa::platform
