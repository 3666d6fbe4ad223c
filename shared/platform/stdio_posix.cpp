#include <fcntl.h>
#include <limits.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shared/platform/errno_posix.h"
#include "shared/platform/stdio.h"

namespace vexa::platform {

namespace {
Result<void> writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError(errno, "write"));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

void PrepareStdio() {
#ifdef F_SETPIPE_SZ
  // A host that talks to us through pipes gets large results in a few big
  // writes instead of one context switch per 64 KiB. Best effort: the size is
  // capped by the system (1 MiB by default) and the call fails on non-pipes.
  for (int fd : {0, 1}) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
}

Result<size_t> ReadStdin(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(osError(errno, "read /dev/stdin"));
  }
}

Result<size_t> ReadStdin(const Context& ctx, char* buf, size_t size) {
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    // Waiting in short steps keeps an eye on the context without a wake-up
    // pipe; a line typed in shows up within one step. select() rather than
    // poll(), which on macOS does not wait on a terminal.
    fd_set in;
    FD_ZERO(&in);
    FD_SET(0, &in);
    timeval step{0, 50'000};
    int ready = ::select(1, &in, nullptr, nullptr, &step);
    if (ready > 0) return ReadStdin(buf, size);
    if (ready < 0 && errno != EINTR) return Fail(osError(errno, "poll /dev/stdin"));
  }
}

Result<void> WriteStdout(std::string_view data) { return writeAll(1, data); }

Result<void> WriteStdoutParts(std::span<const std::string_view> parts) {
  constexpr size_t kMaxParts = IOV_MAX < 64 ? IOV_MAX : 64;
  iovec iov[kMaxParts];
  size_t next = 0;    // first part not yet handed to writev
  size_t offset = 0;  // bytes of parts[next] already written
  while (next < parts.size()) {
    size_t count = 0;
    for (size_t i = next; i < parts.size() && count < kMaxParts; ++i) {
      const size_t skip = i == next ? offset : 0;
      if (parts[i].size() == skip) continue;
      iov[count].iov_base = const_cast<char*>(parts[i].data() + skip);
      iov[count].iov_len = parts[i].size() - skip;
      ++count;
    }
    if (count == 0) break;
    ssize_t n = ::writev(1, iov, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError(errno, "write"));
    }
    // Advance past what was written, whole parts first.
    auto left = static_cast<size_t>(n);
    while (next < parts.size() && left >= parts[next].size() - offset) {
      left -= parts[next].size() - offset;
      ++next;
      offset = 0;
    }
    offset += left;
  }
  return {};
}

Result<void> WriteStderr(std::string_view data) { return writeAll(2, data); }
bool StdinIsTerminal() { return ::isatty(0) == 1; }

}  // namespace vexa::platform
