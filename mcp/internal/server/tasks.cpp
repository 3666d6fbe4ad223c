#include "mcp/internal/server/tasks.h"

namespace vexa::mcp::server {

taskGroup::~taskGroup() {
  Wait();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  // Once stopping, no thread touches the lists any more.
  for (auto& t : threads_) t.join();
  for (auto& t : exited_) t.join();
}

void taskGroup::Go(std::function<void()> task) {
  std::unique_lock lock(mu_);
  joinExited(lock);
  queue_.push_back(std::move(task));
  ++pending_;
  // Every queued task needs a thread of its own that is waiting or has just
  // finished its task (it looks at the queue before it waits), or it would
  // wait for a running one. Counting the finishing ones keeps a busy session
  // from starting a thread for every request that arrives in that moment.
  if (idle_ + finishing_.load() >= queue_.size()) {
    if (idle_ > 0) work_cv_.notify_one();
    return;
  }
  threads_.emplace_front();
  auto self = threads_.begin();
  *self = std::thread([this, self] { worker(self); });
}

void taskGroup::Wait() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return pending_ == 0; });
}

size_t taskGroup::threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void taskGroup::joinExited(std::unique_lock<std::mutex>& lock) {
  if (exited_.empty()) return;
  std::vector<std::thread> exited;
  exited.swap(exited_);
  lock.unlock();
  for (auto& t : exited) t.join();
  lock.lock();
}

void taskGroup::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      ++finishing_;
      task = nullptr;  // the task's captures die before it counts as done
      lock.lock();
      --finishing_;
      if (--pending_ == 0) done_cv_.notify_all();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    const bool woken =
        work_cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) {
      // Idle for long enough: hand our handle to whoever joins next and end.
      exited_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

}  // namespace vexa::mcp::server
