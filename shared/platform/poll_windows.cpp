#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "shared/platform/poll.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

Error wsaError(std::string_view what) { return win32::LastError(what, static_cast<DWORD>(::WSAGetLastError())); }

}  // namespace

Result<int> Poll(std::span<PollItem> items, int timeout_ms) {
  std::vector<WSAPOLLFD> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = items[i].Handle < 0 ? INVALID_SOCKET : static_cast<SOCKET>(items[i].Handle);
    fds[i].events = static_cast<SHORT>(((items[i].Events & kPollIn) != 0 ? POLLRDNORM : 0) |
                                       ((items[i].Events & kPollOut) != 0 ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  // WSAPoll refuses a set without a single socket; a wait with nothing to wait for is a sleep.
  bool any = false;
  for (const auto& fd : fds) any = any || fd.fd != INVALID_SOCKET;
  if (!any) {
    if (timeout_ms > 0) ::Sleep(static_cast<DWORD>(timeout_ms));
    for (auto& item : items) item.Revents = 0;
    return 0;
  }
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n == SOCKET_ERROR) return Fail(wsaError("WSAPoll"));
  for (size_t i = 0; i < items.size(); ++i) {
    const SHORT r = fds[i].revents;
    items[i].Revents = static_cast<short>(((r & (POLLRDNORM | POLLRDBAND)) != 0 ? kPollIn : 0) |
                                          ((r & POLLWRNORM) != 0 ? kPollOut : 0) |
                                          ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? kPollErr : 0));
  }
  return n;
}

}  // namespace vexa::platform
