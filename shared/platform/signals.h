// Interrupt and termination signals turned into a callback.
#pragma once

#include <functional>

namespace vexa::platform {

// While an InterruptWatch lives, an interrupt (Ctrl+C) or a termination request
// no longer ends the process: each one calls `on_signal` on a watcher thread.
// Writing to a closed pipe reports an error instead of ending the process.
// Only one may exist at a time.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> on_signal);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vexa::platform
