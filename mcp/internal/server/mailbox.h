// Where work done off the loop's thread (the worker's jobs, a signal) hands
// back what the loop should run next, waking the loop to run it. The worker's
// jobs share it with the server, so that a job outliving the server drops its
// outcome instead of reaching a server that is gone.
//
// Thread safety: Post may be called from any thread; RunPosted and Close
// belong to the loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/platform/waker.h"

namespace vexa::mcp::server {

class mailbox {
 public:
  explicit mailbox(std::unique_ptr<platform::Waker> waker) : waker_(std::move(waker)) {}
  mailbox(const mailbox&) = delete;
  mailbox& operator=(const mailbox&) = delete;

  // Runs `task` on the loop's thread.
  void Post(std::function<void()> task);
  // Runs what was posted; false when there was nothing.
  bool RunPosted();
  // The loop has ended: what is waiting and whatever is posted later is dropped.
  void Close();
  platform::Waker& Waker() const { return *waker_; }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
  bool open_ = true;
  std::unique_ptr<platform::Waker> waker_;
};

}  // namespace vexa::mcp::server
