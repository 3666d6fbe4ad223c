// Waiting for several handles at once, the way an event loop does; the
// handle that wakes such a wait from another thread is a Waker (waker.h).
//
// Poll takes descriptors of any kind on POSIX (sockets, pipes, a terminal);
// on Windows it takes sockets only, which is why the process's input reaches
// an event loop there through InputPump (input.h) and a Waker.
//
// Thread safety: Poll is reentrant.
#pragma once

#include <cstdint>
#include <span>

#include "shared/core/error.h"

namespace vexa::platform {

inline constexpr short kPollIn = 1;   // readable, or the peer has closed
inline constexpr short kPollOut = 2;  // writable
inline constexpr short kPollErr = 4;  // an error or a hang-up; reported whatever was asked for

struct PollItem {
  std::intptr_t Handle = -1;  // -1 is skipped
  short Events = 0;           // kPollIn | kPollOut
  short Revents = 0;          // set by Poll
};

// Waits until at least one item is ready or `timeout_ms` milliseconds have
// passed (-1: no limit, 0: do not wait) and returns how many are ready. An
// interrupted wait returns 0 rather than failing.
Result<int> Poll(std::span<PollItem> items, int timeout_ms);

}  // namespace vexa::platform
