#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "testing/raw_socket.h"

namespace vexa::testing::rawsock {

namespace {

// Winsock counts its users; one more for the lifetime of the test program.
bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool waitReadable(SOCKET s, std::chrono::milliseconds wait) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, static_cast<INT>(wait.count())) > 0;
}

}  // namespace

Handle ListenLoopback(int* port) {
  if (!startWinsock()) return kInvalid;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kInvalid;
  }
  *port = ntohs(addr.sin_port);
  return static_cast<Handle>(s);
}

Handle Accept(Handle listener, std::chrono::milliseconds wait) {
  if (!waitReadable(static_cast<SOCKET>(listener), wait)) return kInvalid;
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kInvalid;
  // A peer that stops reading must not block a send for ever.
  DWORD limit = 5000;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  return static_cast<Handle>(s);
}

Handle ConnectLoopback(int port) {
  if (!startWinsock()) return kInvalid;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kInvalid;
  }
  DWORD limit = 5000;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  return static_cast<Handle>(s);
}

std::optional<std::string> Receive(Handle socket, std::chrono::milliseconds wait) {
  if (!waitReadable(static_cast<SOCKET>(socket), wait)) return std::nullopt;
  char buf[16384];
  const int n = ::recv(static_cast<SOCKET>(socket), buf, sizeof buf, 0);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

bool SendAll(Handle socket, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
    const int n = ::send(static_cast<SOCKET>(socket), data.data(), chunk, 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Close(Handle socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
  ::closesocket(static_cast<SOCKET>(socket));
}

void CloseWithReset(Handle socket) {
  linger l{1, 0};
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&l), sizeof l);
  ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace vexa::testing::rawsock
