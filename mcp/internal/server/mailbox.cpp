#include "mcp/internal/server/mailbox.h"

#include <utility>

namespace vexa::mcp::server {

void mailbox::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!open_) return;  // the loop has ended: nobody is left to run it
    tasks_.push_back(std::move(task));
  }
  waker_->Wake();
}

bool mailbox::RunPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    if (tasks_.empty()) return false;
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
  return true;
}

void mailbox::Close() {
  std::lock_guard lock(mu_);
  open_ = false;
  tasks_.clear();
}

}  // namespace vexa::mcp::server
