#include "mcp/internal/server/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vexa::mcp::server {

struct Worker::State {
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<std::function<void()>> Jobs;
  bool Stopping = false;
  bool Ended = false;

  void Loop() {
    std::unique_lock lock(Mu);
    for (;;) {
      Cv.wait(lock, [&] { return !Jobs.empty() || Stopping; });
      if (Stopping) break;
      auto job = std::move(Jobs.front());
      Jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures die outside the lock
      lock.lock();
    }
    Jobs.clear();
    Ended = true;
    Cv.notify_all();
  }
};

Worker::~Worker() {
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::unique_lock lock(state_->Mu);
    state_->Stopping = true;
    state_->Cv.notify_all();
    ended = state_->Cv.wait_for(lock, patience_, [&] { return state_->Ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // the thread keeps the state alive until its job returns
  }
}

Worker::Worker(std::chrono::milliseconds patience) : patience_(patience), state_(std::make_shared<State>()) {}

void Worker::Run(std::function<void()> job) {
  std::lock_guard lock(state_->Mu);
  state_->Jobs.push_back(std::move(job));
  if (!thread_.joinable()) {
    thread_ = std::thread([state = state_] { state->Loop(); });
  } else {
    state_->Cv.notify_one();
  }
}

}  // namespace vexa::mcp::server
