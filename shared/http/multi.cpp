#include "shared/http/multi.h"

#include <utility>

namespace vexa::http {

Multi::Multi(std::chrono::milliseconds timeout, platform::Poller& poller)
    : Multi(timeout, poller, Pool::Process()) {}

Multi::Multi(std::chrono::milliseconds timeout, platform::Poller& poller,
             std::shared_ptr<Pool> pool)
    : timeout_(timeout), pool_(std::move(pool)) {
  if (!pool_->attach(poller)) {
    pool_ = std::make_shared<Pool>();
    (void)pool_->attach(poller);
  }
}

Multi::~Multi() { pool_->detach(); }

Multi::TransferID Multi::Start(Request request, Done done) {
  return pool_->start(std::move(request), std::move(done), timeout_);
}

void Multi::Cancel(TransferID id, const Error& cause) { pool_->cancel(id, cause); }

size_t Multi::Running() const { return pool_->running(); }

int Multi::TimeoutMs() const { return pool_->timeoutMs(); }

void Multi::Perform(std::span<const platform::PollItem> ready) { pool_->perform(ready); }

}  // namespace vexa::http
