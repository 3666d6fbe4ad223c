// One thread for the server's work that may block: resolving credentials,
// renewing a token, reading the credentials file. The event loop hands such
// work here so that a slow renewal never holds up a ping, another call or a
// cancellation; each job hands its outcome back to the loop itself.
//
// Jobs run one at a time, in the order given. The thread starts with the first
// job and ends when the Worker is destroyed, after the jobs already given.
//
// Thread safety: Run may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vexa::mcp::server {

class Worker {
 public:
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run(std::function<void()> job);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vexa::mcp::server
