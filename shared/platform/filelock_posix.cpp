#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "shared/platform/filelock.h"
#include "shared/platform/files.h"

namespace vexa::platform {

namespace {

Error lockError(int err, std::string_view op, const std::filesystem::path& path) {
  std::error_code ec(err, std::generic_category());
  return Error::FromCode(ec, fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

void FileLock::Release() {
  if (handle_ == kNone) return;
  // Closing the descriptor ends the lock; no unlock call is needed.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds wait) {
  if (auto r = MakeDirectories(path.parent_path()); !r) return Fail(r.error());
  // No following a link someone put there, and no waiting on a FIFO.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Fail(lockError(errno, "open", path));
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(lockError(errno, "stat", path));
  if (!S_ISREG(st.st_mode))
    return Fail(
        Error::Wrap(kErrNotRegular, fmt::format("lock {}: not a regular file", path.string())));
  // A lock file others can open is a lock others can hold.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);

  // flock has no time limit of its own; polling keeps the wait bounded and
  // needs no thread or signal.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(lockError(errno, "lock", path));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Fail(Error::Wrap(kErrLockTimeout,
                              fmt::format("lock {}: {}", path.string(), kErrLockTimeout.text())));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vexa::platform
