#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "shared/platform/descriptors_posix.h"
#include "shared/platform/net.h"

namespace vexa::platform {

namespace {

Error sysError(int err, std::string_view what) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

Result<std::vector<tcpAddress>> lookUpTCP(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<tcpAddress> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    addresses.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                         std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  ::freeaddrinfo(list);
  return addresses;
}

Result<void> connectOne(const Context& ctx, const tcpAddress& address,
                        Context::Clock::time_point deadline, Waker& waker) {
  sockaddr_storage to{};
  std::memcpy(&to, address.Bytes.data(), std::min(address.Bytes.size(), sizeof to));
  int fd = OpenSocket(address.Family, address.Type, address.Protocol, true);
  if (fd < 0) return Fail(sysError(errno, "socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), address.Bytes.size()) == 0) return {};
  if (errno != EINPROGRESS) return Fail(sysError(errno, "connect"));
  if (auto seen = awaitConnect(ctx, fd, deadline, waker); !seen) return Fail(seen.error());
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return Fail(sysError(err, "connect"));
  return {};
}

}  // namespace vexa::platform
