#include "shared/platform/filelock.h"

#include <algorithm>
#include <thread>

#include "shared/platform/files.h"

namespace vexa::platform {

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
  closeLockFile(handle_);
  handle_ = kNone;
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds wait) {
  if (auto r = MakeDirectories(path.parent_path()); !r) return Fail(r.error());
  auto handle = openLockFile(path);
  if (!handle) return Fail(handle.error());
  FileLock lock(*handle);
  // Neither flock nor LockFileEx has a time limit of its own; trying in
  // short, growing steps keeps the wait bounded and needs no thread or signal.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto locked = tryLock(lock.handle_, path);
    if (!locked) return Fail(locked.error());
    if (*locked) return lock;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      auto name = path.u8string();
      return Fail(Error::Wrap(ErrLockTimeout, fmt::format("lock {}: {}", std::string(name.begin(), name.end()),
                                                           ErrLockTimeout.Text())));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vexa::platform
