// One thread for the server's work that may block: resolving credentials,
// refreshing a token, reading the credentials file. The event loop hands such
// work here so that a slow refresh never holds up a ping, another call or a
// cancellation; each job hands its outcome back to the loop itself.
//
// Jobs run one at a time, in the order given; the thread starts with the first
// job. A job must own everything it uses (it may outlive the one who gave it):
// when the Worker is destroyed it waits a moment for the job under way, and a
// job that takes longer (a refresh waiting on the network) is left to finish
// on its own; the jobs not yet started are dropped.
//
// Thread safety: Run may be called from any thread; the thread is started by
// the first call, so give the first job before sharing the Worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vexa::mcp::server {

class Worker {
 public:
  explicit Worker(std::chrono::milliseconds patience = std::chrono::seconds(1));
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run(std::function<void()> job);

 private:
  struct State;
  const std::chrono::milliseconds patience_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vexa::mcp::server
