// Waking a wait from another thread: a handle that a wait (Poll, a Poller)
// includes for reading, made readable by Wake. On POSIX it is a pipe; on
// Windows, where a wait takes sockets only, a pair of connected UDP sockets
// on loopback (waker_windows.cpp says why the sender blocks).
//
// Thread safety: Wake may be called from any thread (and, on POSIX, from a
// signal handler); Drain belongs to the thread that polls its handle.
#pragma once

#include <cstdint>
#include <memory>

#include "shared/core/error.h"

namespace vexa::platform {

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
