#include <poll.h>

#include <cerrno>
#include <vector>

#include "shared/platform/errno_posix.h"
#include "shared/platform/poll.h"

namespace vexa::platform {

Result<int> Poll(std::span<PollItem> items, int timeout_ms) {
  // Small sets (the usual case: input, a waker and a few sockets) need no allocation.
  constexpr size_t kOnStack = 16;
  pollfd stack[kOnStack];
  std::vector<pollfd> heap;
  pollfd* fds = stack;
  if (items.size() > kOnStack) {
    heap.resize(items.size());
    fds = heap.data();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = static_cast<int>(items[i].Handle);  // a negative descriptor is skipped by poll
    fds[i].events = static_cast<short>(((items[i].Events & kPollIn) != 0 ? POLLIN : 0) |
                                       ((items[i].Events & kPollOut) != 0 ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  const int n = ::poll(fds, static_cast<nfds_t>(items.size()), timeout_ms);
  if (n < 0) {
    if (errno == EINTR) {
      for (auto& item : items) item.Revents = 0;
      return 0;
    }
    return Fail(osError(errno, "poll"));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const short r = fds[i].revents;
    items[i].Revents = static_cast<short>(((r & POLLIN) != 0 ? kPollIn : 0) |
                                          ((r & POLLOUT) != 0 ? kPollOut : 0) |
                                          ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? kPollErr : 0));
  }
  return n;
}

}  // namespace vexa::platform
