// The event loop's wait: a set of handles kept between waits, each with what
// it is waited for. On Linux the set lives in the kernel (epoll), so a wait
// costs what is ready rather than what is watched, and a handle that stops
// being wanted stays registered until something happens on it or it is
// closed, which spares two system calls each time a kept connection is used
// again. Elsewhere each wait hands the whole set to poll() / WSAPoll, or on
// macOS to select(), the one of its waits that takes a terminal.
//
// Windows takes sockets only (see poll.h). Thread safety: a Poller belongs to
// one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "shared/core/error.h"
#include "shared/platform/poll.h"

namespace vexa::platform {

class Poller {
 public:
  static Result<std::unique_ptr<Poller>> Make();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Waits for `events` (kPollIn | kPollOut) on `handle` from now on; 0 stops.
  void Watch(std::intptr_t handle, short events);
  // The handle is being closed: forget it (a later handle may get its number).
  void Forget(std::intptr_t handle);
  // Waits until something happens on a watched handle or `timeout_ms` passes
  // (-1: no limit) and appends what happened to `ready`. An interrupted wait
  // returns nothing rather than failing.
  Result<void> Wait(int timeout_ms, std::vector<PollItem>& ready);

 private:
  struct Impl;
  explicit Poller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::platform
