#include "mcp/internal/server/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vexa::mcp::server {

struct Worker::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  bool ended = false;

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !jobs.empty() || stopping; });
      if (stopping) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures die outside the lock
      lock.lock();
    }
    jobs.clear();
    ended = true;
    cv.notify_all();
  }
};

Worker::~Worker() {
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
    ended = state_->cv.wait_for(lock, patience_, [&] { return state_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // the thread keeps the state alive until its job returns
  }
}

Worker::Worker(std::chrono::milliseconds patience) : patience_(patience), state_(std::make_shared<State>()) {}

void Worker::Run(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  state_->jobs.push_back(std::move(job));
  if (!thread_.joinable()) {
    thread_ = std::thread([state = state_] { state->loop(); });
  } else {
    state_->cv.notify_one();
  }
}

}  // namespace vexa::mcp::server
