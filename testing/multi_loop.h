// An event loop for tests and benchmarks that start HTTP exchanges
// themselves, the way the server's loop does: an http::Multi on a Poller of
// its own, driven on the calling thread until a condition holds.
//
// While a MultiLoop exists it drives its pool (by default the process's), so
// a blocking call made on that pool meanwhile waits for this loop: make such
// calls from another thread, or before the loop or after it.
//
// Thread safety: a MultiLoop belongs to the thread that drives it, as its Multi does.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "shared/http/multi.h"
#include "shared/http/pool.h"
#include "shared/platform/poll.h"
#include "shared/platform/poller.h"

namespace vexa::testing {

class MultiLoop {
 public:
  // Exchanges are bounded by `timeout`; `pool` is the process's when null.
  explicit MultiLoop(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                     std::shared_ptr<http::Pool> pool = nullptr)
      : poller_(std::move(*platform::Poller::Make())),
        multi_(pool ? std::make_unique<http::Multi>(timeout, *poller_, std::move(pool))
                    : std::make_unique<http::Multi>(timeout, *poller_)) {}

  http::Multi& Exchanges() { return *multi_; }

  // Waits and acts on what is ready until `done()` holds: false when `limit`
  // passed first or a wait failed. `done` is asked again at least every 20 ms,
  // so it may turn true on another thread.
  template <typename Pred>
  bool Drive(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<platform::PollItem> ready;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      int wait = multi_->TimeoutMs();
      if (wait < 0 || wait > 20) wait = 20;
      ready.clear();
      if (!poller_->Wait(wait, ready)) return false;
      multi_->Perform(ready);
    }
    return true;
  }

 private:
  std::unique_ptr<platform::Poller> poller_;
  std::unique_ptr<http::Multi> multi_;
};

}  // namespace vexa::testing
