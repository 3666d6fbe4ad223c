#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "shared/platform/errno_posix.h"
#include "shared/platform/poller.h"

namespace vexa::platform {

namespace {

std::uint32_t epollEvents(short events) {
  return ((events & kPollIn) != 0 ? EPOLLIN : 0u) | ((events & kPollOut) != 0 ? EPOLLOUT : 0u);
}

}  // namespace

struct Poller::Impl {
  struct Entry {
    short Wanted = 0;      // what the owner waits for now
    short Registered = 0;  // what the kernel reports; 0 when not registered
    // epoll refuses what is always ready (a regular file, /dev/null as input):
    // such a handle is reported ready at every wait while it is wanted.
    bool AlwaysReady = false;
  };
  int Ep = -1;
  std::unordered_map<std::intptr_t, Entry> Entries;
  size_t AlwaysReady = 0;  // entries marked so
  epoll_event Events[64];

  ~Impl() {
    if (Ep >= 0) ::close(Ep);
  }

  bool Control(int op, std::intptr_t handle, short events) {
    epoll_event ev{};
    ev.events = epollEvents(events);
    ev.data.u64 = static_cast<std::uint64_t>(handle);
    return ::epoll_ctl(Ep, op, static_cast<int>(handle), &ev) == 0;
  }
};

Poller::Poller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Poller::~Poller() = default;

Result<std::unique_ptr<Poller>> Poller::Make() {
  auto impl = std::make_unique<Impl>();
  impl->Ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->Ep < 0) return Fail(osError(errno, "epoll_create1"));
  return std::unique_ptr<Poller>(new Poller(std::move(impl)));
}

void Poller::Watch(std::intptr_t handle, short events) {
  Impl::Entry& e = impl_->Entries[handle];
  e.Wanted = events;
  // Not wanted any more: left registered until it reports something.
  if (events == 0 || e.Registered == events || e.AlwaysReady) return;
  if (e.Registered == 0) {
    if (impl_->Control(EPOLL_CTL_ADD, handle, events) ||
        (errno == EEXIST && impl_->Control(EPOLL_CTL_MOD, handle, events))) {
      e.Registered = events;
    } else if (errno == EPERM) {
      e.AlwaysReady = true;
      ++impl_->AlwaysReady;
    }
    return;
  }
  if (impl_->Control(EPOLL_CTL_MOD, handle, events) ||
      (errno == ENOENT && impl_->Control(EPOLL_CTL_ADD, handle, events))) {
    e.Registered = events;
  }
}

void Poller::Forget(std::intptr_t handle) {
  auto it = impl_->Entries.find(handle);
  if (it == impl_->Entries.end()) return;
  // Closing the descriptor takes it out of the kernel's set too; saying so
  // first keeps a duplicate of it from lingering there.
  if (it->second.Registered != 0) impl_->Control(EPOLL_CTL_DEL, handle, 0);
  if (it->second.AlwaysReady) --impl_->AlwaysReady;
  impl_->Entries.erase(it);
}

Result<void> Poller::Wait(int timeout_ms, std::vector<PollItem>& ready) {
  if (impl_->AlwaysReady > 0) {
    const size_t before = ready.size();
    for (const auto& [handle, e] : impl_->Entries) {
      if (e.AlwaysReady && e.Wanted != 0) ready.push_back({handle, e.Wanted, e.Wanted});
    }
    if (ready.size() > before) timeout_ms = 0;
  }
  const int n = ::epoll_wait(impl_->Ep, impl_->Events, static_cast<int>(std::size(impl_->Events)), timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return {};
    return Fail(osError(errno, "epoll_wait"));
  }
  for (int i = 0; i < n; ++i) {
    const auto handle = static_cast<std::intptr_t>(impl_->Events[i].data.u64);
    const std::uint32_t got = impl_->Events[i].events;
    auto it = impl_->Entries.find(handle);
    if (it == impl_->Entries.end() || it->second.Wanted == 0) {
      // Something happened where nothing is wanted (a kept connection closed
      // by its peer): stop hearing about it until it is wanted again.
      impl_->Control(EPOLL_CTL_DEL, handle, 0);
      if (it != impl_->Entries.end()) it->second.Registered = 0;
      continue;
    }
    const short revents = static_cast<short>(((got & (EPOLLIN | EPOLLRDHUP)) != 0 ? kPollIn : 0) |
                                             ((got & EPOLLOUT) != 0 ? kPollOut : 0) |
                                             ((got & (EPOLLERR | EPOLLHUP)) != 0 ? kPollErr : 0));
    ready.push_back({handle, it->second.Wanted, revents});
  }
  return {};
}

}  // namespace vexa::platform
