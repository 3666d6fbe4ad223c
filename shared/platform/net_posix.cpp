#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "shared/platform/descriptors_posix.h"
#include "shared/platform/net.h"

namespace vexa::platform {

namespace {

Error SysError(int err, std::string_view what) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, fmt::format("{}: {}", what, ec.message()));
}

// Connects one address without blocking past `deadline` or the context.
Result<void> ConnectOne(const Context& ctx, const addrinfo* ai, Context::Clock::time_point deadline,
                        int wake_fd) {
  int fd = OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
  if (fd < 0) return Fail(SysError(errno, "socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return Fail(SysError(errno, "connect"));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (left.count() <= 0) return Fail(Error::New("i/o timeout"));
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError(errno, "poll"));
    if (fds[1].revents != 0 || ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    if (fds[0].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(SysError(err, "connect"));
    return {};
  }
}

}  // namespace

Result<void> ProbeTCP(const Context& ctx, const std::string& host, const std::string& port,
                      std::chrono::milliseconds timeout) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto deadline = Context::Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  int wake[2];
  if (OpenPipe(wake, true) != 0) {
    ::freeaddrinfo(list);
    return Fail(SysError(errno, "pipe"));
  }
  Result<void> result = Fail(Error::New("no address"));
  {
    std::stop_callback on_stop(ctx.StopToken(), [fd = wake[1]] {
      char b = 1;
      [[maybe_unused]] auto n = ::write(fd, &b, 1);
    });
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      result = ConnectOne(ctx, ai, deadline, wake[0]);
      if (result || ctx.Done()) break;
    }
  }
  ::close(wake[0]);
  ::close(wake[1]);
  ::freeaddrinfo(list);
  if (!result) return Fail(Errorf("dial tcp {}:{}: {}", host, port, result.error()));
  return {};
}

}  // namespace vexa::platform
