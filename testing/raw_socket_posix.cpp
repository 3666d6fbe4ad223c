#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "shared/platform/descriptors_posix.h"
#include "testing/raw_socket.h"

namespace vexa::testing::rawsock {

namespace {

bool waitReadable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

}  // namespace

Handle ListenLoopback(int* port) {
  const int fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
  if (fd < 0) return kInvalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kInvalid;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

Handle Accept(Handle listener, std::chrono::milliseconds wait) {
  if (!waitReadable(static_cast<int>(listener), wait)) return kInvalid;
  const int fd = platform::AcceptSocket(static_cast<int>(listener));
  if (fd < 0) return kInvalid;
  // A peer that stops reading must not block a send for ever.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

Handle ConnectLoopback(int port) {
  const int fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0, false);
  if (fd < 0) return kInvalid;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kInvalid;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

std::optional<std::string> Receive(Handle socket, std::chrono::milliseconds wait) {
  if (!waitReadable(static_cast<int>(socket), wait)) return std::nullopt;
  char buf[16384];
  const ssize_t n = ::recv(static_cast<int>(socket), buf, sizeof buf, 0);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

bool SendAll(Handle socket, std::string_view data) {
  while (!data.empty()) {
    // A peer that has gone makes this fail instead of raising SIGPIPE.
    const ssize_t n =
        ::send(static_cast<int>(socket), data.data(), data.size(), platform::kSendNoSignal);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SetNoDelay(Handle socket) {
  int on = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Close(Handle socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
  ::close(static_cast<int>(socket));
}

void CloseWithReset(Handle socket) {
  linger l{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(static_cast<int>(socket));
}

}  // namespace vexa::testing::rawsock
