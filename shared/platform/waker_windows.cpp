#include <winsock2.h>
#include <ws2tcpip.h>

#include "shared/platform/waker.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

Error wsaError(std::string_view what) {
  return win32::LastError(what, static_cast<DWORD>(::WSAGetLastError()));
}

}  // namespace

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
  return std::unique_ptr<Waker>(
      new Waker(static_cast<std::intptr_t>(receiver), static_cast<std::intptr_t>(sender)));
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
