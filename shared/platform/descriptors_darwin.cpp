#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "shared/platform/descriptors_posix.h"

namespace vexa::platform {

namespace {

// Sets close-on-exec (and O_NONBLOCK) on `fd`, or closes it and returns -1
// with the error.
int finish(int fd, bool nonblocking) {
  if (fd < 0) return fd;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
      (!nonblocking || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0)) {
    return fd;
  }
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

int finishSocket(int fd, bool nonblocking) {
  fd = finish(fd, nonblocking);
  if (fd < 0) return fd;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0) return fd;
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int OpenPipe(int fds[2], bool nonblocking) {
  int made[2];
  if (::pipe(made) != 0) return -1;
  if (finish(made[0], nonblocking) < 0) {
    const int err = errno;
    ::close(made[1]);
    errno = err;
    return -1;
  }
  if (finish(made[1], nonblocking) < 0) {
    const int err = errno;
    ::close(made[0]);
    errno = err;
    return -1;
  }
  fds[0] = made[0];
  fds[1] = made[1];
  return 0;
}

int OpenSocket(int family, int type, int protocol, bool nonblocking) {
  return finishSocket(::socket(family, type, protocol), nonblocking);
}

int AcceptSocket(int listener) {
  // macOS, unlike Linux, hands an accepted socket the listener's O_NONBLOCK;
  // it is cleared, for a blocking socket as accept4 gives without SOCK_NONBLOCK.
  const int fd = finishSocket(::accept(listener, nullptr, nullptr), false);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const int kSendNoSignal = 0;

}  // namespace vexa::platform
