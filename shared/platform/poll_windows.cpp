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
    fds[i].fd = items[i].handle < 0 ? INVALID_SOCKET : static_cast<SOCKET>(items[i].handle);
    fds[i].events = static_cast<SHORT>(((items[i].events & kPollIn) != 0 ? POLLRDNORM : 0) |
                                       ((items[i].events & kPollOut) != 0 ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  // WSAPoll refuses a set without a single socket; a wait with nothing to wait for is a sleep.
  bool any = false;
  for (const auto& fd : fds) any = any || fd.fd != INVALID_SOCKET;
  if (!any) {
    if (timeout_ms > 0) ::Sleep(static_cast<DWORD>(timeout_ms));
    for (auto& item : items) item.revents = 0;
    return 0;
  }
  const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n == SOCKET_ERROR) return Fail(wsaError("WSAPoll"));
  for (size_t i = 0; i < items.size(); ++i) {
    const SHORT r = fds[i].revents;
    items[i].revents = static_cast<short>(((r & (POLLRDNORM | POLLRDBAND)) != 0 ? kPollIn : 0) |
                                          ((r & POLLWRNORM) != 0 ? kPollOut : 0) |
                                          ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? kPollErr : 0));
  }
  return n;
}

// Windows cannot wait for a pipe and a socket together, so the waker is a
// pair of UDP sockets on loopback, each connected to the other: a wake-up is a
// byte the sender sends to the receiver, which the loop waits on. The sender
// blocks. A non-blocking send can fail with WSAEWOULDBLOCK, with nothing queued,
// while another thread's send on the same socket is still returning (Wine does
// so) although the loop may already have drained that other byte; a wake-up
// lost that way leaves the loop asleep with work waiting. A blocking UDP send
// on loopback waits only for such a send to finish, never for the receiver.
Result<std::unique_ptr<Waker>> Waker::Make() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return Fail(wsaError("WSAStartup"));
  SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  auto bound = [](SOCKET s, sockaddr_in& addr) {
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  };
  sockaddr_in receiver_addr, sender_addr;
  u_long nonblocking = 1;
  // Connected both ways, so that no other program's datagrams reach the loop.
  if (receiver == INVALID_SOCKET || sender == INVALID_SOCKET || !bound(receiver, receiver_addr) ||
      !bound(sender, sender_addr) ||
      ::connect(receiver, reinterpret_cast<sockaddr*>(&sender_addr), sizeof sender_addr) != 0 ||
      ::connect(sender, reinterpret_cast<sockaddr*>(&receiver_addr), sizeof receiver_addr) != 0 ||
      ::ioctlsocket(receiver, FIONBIO, &nonblocking) != 0) {
    Error err = wsaError("could not make the wake-up sockets");
    if (receiver != INVALID_SOCKET) ::closesocket(receiver);
    if (sender != INVALID_SOCKET) ::closesocket(sender);
    ::WSACleanup();
    return Fail(err);
  }
  return std::unique_ptr<Waker>(new Waker(static_cast<std::intptr_t>(receiver), static_cast<std::intptr_t>(sender)));
}

Waker::~Waker() {
  ::closesocket(static_cast<SOCKET>(read_));
  ::closesocket(static_cast<SOCKET>(write_));
  ::WSACleanup();
}

void Waker::Wake() {
  const char byte = 1;
  ::send(static_cast<SOCKET>(write_), &byte, 1, 0);
}

void Waker::Drain() {
  char buf[64];
  while (::recv(static_cast<SOCKET>(read_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace vexa::platform
