#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/platform/errno_posix.h"
#include "shared/platform/filelock.h"
#include "shared/platform/files.h"

namespace vexa::platform {

Result<std::intptr_t> FileLock::openLockFile(const std::filesystem::path& path) {
  // No following a link someone put there, and no waiting on a FIFO.
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Fail(osError(errno, "open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(osError(err, "stat", path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(
        Error::Wrap(ErrNotRegular, fmt::format("lock {}: not a regular file", path.string())));
  }
  // A lock file others can open is a lock others can hold.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  return fd;
}

Result<bool> FileLock::tryLock(std::intptr_t handle, const std::filesystem::path& path) {
  for (;;) {
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Fail(osError(errno, "lock", path));
  }
}

void FileLock::closeLockFile(std::intptr_t handle) {
  // Closing the descriptor ends the lock; no unlock call is needed.
  ::close(static_cast<int>(handle));
}

}  // namespace vexa::platform
