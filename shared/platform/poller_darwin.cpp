// Sets sized for the highest descriptor watched rather than FD_SETSIZE.
#define _DARWIN_UNLIMITED_SELECT 1

#include <fcntl.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "shared/platform/errno_posix.h"
#include "shared/platform/poller.h"
#include "shared/platform/watched.h"

namespace vexa::platform {

namespace {

// One bit per descriptor in words of NFDBITS bits, the layout of fd_set.
struct descriptorSet {
  std::vector<fd_mask> Words;

  explicit descriptorSet(int highest) : Words(static_cast<size_t>(highest) / NFDBITS + 1) {}
  void Add(int fd) { Words[fd / NFDBITS] |= static_cast<fd_mask>(1) << (fd % NFDBITS); }
  bool Has(int fd) const { return (Words[fd / NFDBITS] >> (fd % NFDBITS) & 1) != 0; }
  fd_set* Get() { return reinterpret_cast<fd_set*>(Words.data()); }
};

}  // namespace

// select() rather than poll() or kqueue, which on macOS do not wait on a
// terminal (poll() reports one invalid at once): serve's input is a terminal
// when someone types into it. The watched set is small (the input, a waker,
// a few connections), so handing it whole to each wait costs little.
struct Poller::Impl {
  std::vector<PollItem> Items;
};

Poller::Poller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Poller::~Poller() = default;

Result<std::unique_ptr<Poller>> Poller::Make() {
  return std::unique_ptr<Poller>(new Poller(std::make_unique<Impl>()));
}

void Poller::Watch(std::intptr_t handle, short events) {
  // select() has no place for a negative descriptor; none is ever stored.
  if (handle >= 0) updateWatched(impl_->Items, handle, events);
}

void Poller::Forget(std::intptr_t handle) { Watch(handle, 0); }

Result<void> Poller::Wait(int timeout_ms, std::vector<PollItem>& ready) {
  const auto& items = impl_->Items;
  int highest = -1;
  for (const auto& item : items) highest = std::max(highest, static_cast<int>(item.Handle));
  descriptorSet in(std::max(highest, 0)), out(std::max(highest, 0));
  for (const auto& item : items) {
    if ((item.Events & kPollIn) != 0) in.Add(static_cast<int>(item.Handle));
    if ((item.Events & kPollOut) != 0) out.Add(static_cast<int>(item.Handle));
  }
  timeval limit{timeout_ms / 1000,
                static_cast<decltype(timeval::tv_usec)>(timeout_ms % 1000 * 1000)};
  const int n =
      ::select(highest + 1, in.Get(), out.Get(), nullptr, timeout_ms < 0 ? nullptr : &limit);
  if (n < 0 && errno == EINTR) return {};
  if (n < 0 && errno == EBADF) {
    // A descriptor closed without being forgotten fails the whole wait; as
    // poll() would, report it rather than fail the wait (its owner reads the
    // error) and leave the others to the next wait.
    for (const auto& item : items) {
      if (::fcntl(static_cast<int>(item.Handle), F_GETFD) < 0)
        ready.push_back({item.Handle, item.Events, kPollErr});
    }
    if (!ready.empty()) return {};
  }
  if (n < 0) return Fail(osError(errno, "select"));
  // A peer's hangup or error shows as readiness; reading or writing finds it.
  for (const auto& item : items) {
    const int fd = static_cast<int>(item.Handle);
    const short got =
        static_cast<short>(((item.Events & kPollIn) != 0 && in.Has(fd) ? kPollIn : 0) |
                           ((item.Events & kPollOut) != 0 && out.Has(fd) ? kPollOut : 0));
    if (got != 0) ready.push_back({item.Handle, item.Events, got});
  }
  return {};
}

}  // namespace vexa::platform
