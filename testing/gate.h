// A gate that holds threads until a test opens it, with a bound so that a
// broken test cannot hang: a wait gives up after ten seconds.
//
// Thread safety: any thread may wait or open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexa::testing {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when the gate opened, false when the bound passed first.
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vexa::testing
