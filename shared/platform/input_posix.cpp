#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/platform/errno_posix.h"
#include "shared/platform/input.h"

namespace vexa::platform {

// The descriptor is polled and read only once it is readable, so a read never
// blocks and the descriptor keeps its blocking mode, which it shares with
// whoever else holds it (a terminal shared with the shell, for one).
struct InputPump::Impl {
  std::intptr_t Handle;
  ReadFunc Read;
};

InputPump::InputPump(std::intptr_t handle, ReadFunc read, Waker&)
    : impl_(std::make_unique<Impl>(Impl{handle, std::move(read)})) {}
InputPump::~InputPump() = default;

std::intptr_t InputPump::PollHandle() const { return impl_->Handle; }

Result<std::optional<size_t>> InputPump::Take(char* buf, size_t size) {
  auto n = impl_->Read(buf, size);
  if (!n) return Fail(n.error());
  return std::optional<size_t>(*n);
}

std::intptr_t StdinHandle() { return 0; }

Result<PipeEnds> MakePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(osError(errno, "pipe"));
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return PipeEnds{fds[0], fds[1]};
}

Result<size_t> ReadPipe(std::intptr_t handle, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle), buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(osError(errno, "read"));
  }
}

Result<void> WritePipe(std::intptr_t handle, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ClosePipe(std::intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

}  // namespace vexa::platform
