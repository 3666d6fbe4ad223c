// An exclusive lock shared between processes, held on a lock file: flock on
// POSIX, LockFileEx on Windows. The operating system lets go of it when the
// holder ends, however it ends, so a killed process never leaves it held.
//
// The lock file holds nothing. It is created owner-only, with any missing
// directories, and never removed: removing it while another process waits on
// it would let two processes each hold a lock on a different file of the same
// name.
//
// Thread safety: a FileLock belongs to one thread at a time. Two FileLocks on
// the same path exclude each other within one process as between processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "shared/core/error.h"

namespace vexa::platform {

inline constexpr Sentinel ErrLockTimeout{"timed out waiting for the lock"};

class FileLock {
 public:
  FileLock() = default;  // holds nothing
  ~FileLock() { Release(); }
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on `path`, waiting at most `wait` for another holder to
  // let go. Fails with ErrLockTimeout when the wait runs out, or with the
  // error of making or opening the lock file (a symbolic link or anything
  // but a regular file in its place is refused).
  static Result<FileLock> Acquire(const std::filesystem::path& path,
                                  std::chrono::milliseconds wait);

  bool Held() const { return handle_ != kNone; }
  // Lets go of the lock now; does nothing when none is held.
  void Release();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}

  // Per OS: opens the lock file, creating it owner-only, and refuses what is
  // not a plain file.
  static Result<std::intptr_t> openLockFile(const std::filesystem::path& path);
  // Per OS: one attempt at the lock that does not wait; false while another
  // holder has it.
  static Result<bool> tryLock(std::intptr_t handle, const std::filesystem::path& path);
  // Per OS: lets go of the lock and closes the file.
  static void closeLockFile(std::intptr_t handle);

  std::intptr_t handle_ = kNone;  // a file descriptor, or a HANDLE on Windows
};

}  // namespace vexa::platform
