#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/platform/errno_posix.h"
#include "shared/platform/waker.h"

namespace vexa::platform {

Result<std::unique_ptr<Waker>> Waker::Make() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(osError(errno, "pipe"));
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return std::unique_ptr<Waker>(new Waker(fds[0], fds[1]));
}

Waker::~Waker() {
  ::close(static_cast<int>(read_));
  ::close(static_cast<int>(write_));
}

void Waker::Wake() {
  // A full pipe already holds a wake-up: nothing is lost when this write fails.
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(static_cast<int>(write_), &byte, 1);
}

void Waker::Drain() {
  char buf[64];
  while (::read(static_cast<int>(read_), buf, sizeof buf) > 0) {
  }
}

}  // namespace vexa::platform
