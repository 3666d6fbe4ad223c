// Waiting for several handles at once, the way an event loop does, and
// waking such a wait from another thread.
//
// Poll takes descriptors of any kind on POSIX (sockets, pipes, a terminal);
// on Windows it takes sockets only, which is why the process's input reaches
// an event loop there through InputPump (input.h) and a Waker.
//
// Thread safety: Poll is reentrant. A Waker's Wake may be called from any
// thread (and, on POSIX, from a signal handler); Drain belongs to the thread
// that polls its handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "shared/core/error.h"

namespace vexa::platform {

inline constexpr short kPollIn = 1;   // readable, or the peer has closed
inline constexpr short kPollOut = 2;  // writable
inline constexpr short kPollErr = 4;  // an error or a hang-up; reported whatever was asked for

struct PollItem {
  std::intptr_t handle = -1;  // -1 is skipped
  short events = 0;           // kPollIn | kPollOut
  short revents = 0;          // set by Poll
};

// Waits until at least one item is ready or `timeout_ms` milliseconds have
// passed (-1: no limit, 0: do not wait) and returns how many are ready. An
// interrupted wait returns 0 rather than failing.
Result<int> Poll(std::span<PollItem> items, int timeout_ms);

// A handle that a wait includes for reading, to be woken from elsewhere.
class Waker {
 public:
  static Result<std::unique_ptr<Waker>> Make();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  std::intptr_t Handle() const { return read_; }
  // Makes Handle() readable until the next Drain; cheap, and never waits for
  // the loop (on Windows it may wait for another thread's Wake to return).
  void Wake();
  // Consumes the wake-ups so far.
  void Drain();

 private:
  Waker(std::intptr_t read, std::intptr_t write) : read_(read), write_(write) {}
  std::intptr_t read_;
  std::intptr_t write_;
};

}  // namespace vexa::platform
