#include <vector>

#include "shared/platform/poller.h"
#include "shared/platform/watched.h"

namespace vexa::platform {

// The watched set, handed whole to Poll() (poll or WSAPoll) at each wait, on
// systems without an implementation of their own.
struct Poller::Impl {
  std::vector<PollItem> Items;
};

Poller::Poller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Poller::~Poller() = default;

Result<std::unique_ptr<Poller>> Poller::Make() {
  return std::unique_ptr<Poller>(new Poller(std::make_unique<Impl>()));
}

void Poller::Watch(std::intptr_t handle, short events) {
  updateWatched(impl_->Items, handle, events);
}

void Poller::Forget(std::intptr_t handle) { Watch(handle, 0); }

Result<void> Poller::Wait(int timeout_ms, std::vector<PollItem>& ready) {
  auto n = Poll(impl_->Items, timeout_ms);
  if (!n) return Fail(n.error());
  for (const auto& item : impl_->Items) {
    if (item.Revents != 0) ready.push_back(item);
  }
  return {};
}

}  // namespace vexa::platform
