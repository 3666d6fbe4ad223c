// Request tasks: every task starts running at once, however many are already
// running, on a thread of its own. Threads are kept for a while after their
// task ends and reused, so a busy session does not pay for a new thread per
// request, and an idle one gives them back.
//
// Thread safety: Go and Wait may be called from any thread; the destructor
// must not run while Go or Wait is in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa::mcp::server {

class taskGroup {
 public:
  explicit taskGroup(std::chrono::milliseconds idle = std::chrono::seconds(10)) : idle_timeout_(idle) {}
  ~taskGroup();  // waits for the running tasks and ends every thread
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Starts `task` now, on an idle thread or on a new one.
  void Go(std::function<void()> task);
  // Waits until every task started so far has returned.
  void Wait();
  // Threads alive right now (running or idle).
  size_t threads();

 private:
  void worker(std::list<std::thread>::iterator self);
  void joinExited(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idle_timeout_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t pending_ = 0;  // tasks started and not yet returned
  size_t idle_ = 0;     // threads waiting for work
  // Threads whose task has returned and that will look at the queue next;
  // raised without the lock, lowered with it.
  std::atomic<size_t> finishing_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> exited_;  // threads that ended on their own, to be joined
};

}  // namespace vexa::mcp::server
