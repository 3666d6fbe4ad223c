#include <algorithm>
#include <thread>

#include "shared/platform/filelock.h"
#include "shared/platform/files.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

Error lockError(DWORD code, std::string_view op, const std::filesystem::path& path) {
  return win32::LastError(fmt::format("{} {}", op, win32::Narrow(path.wstring())), code);
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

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
  OVERLAPPED ov{};
  ::UnlockFileEx(asHandle(handle_), 0, 1, 0, &ov);
  ::CloseHandle(asHandle(handle_));
  handle_ = kNone;
}

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds wait) {
  if (auto r = MakeDirectories(path.parent_path()); !r) return Fail(r.error());
  // FILE_FLAG_OPEN_REPARSE_POINT: a link in the lock file's place is opened
  // as itself (and refused below), not followed.
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lockError(::GetLastError(), "open", path));
  const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  FileLock lock(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return Fail(Error::Wrap(
        kErrNotRegular, fmt::format("lock {}: not a regular file", win32::Narrow(path.wstring()))));
  }
  if (created) (void)RestrictToOwner(path);

  // LockFileEx waits without a time limit; polling keeps the wait bounded.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED ov{};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
      return lock;
    DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) return Fail(lockError(e, "lock", path));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Fail(Error::Wrap(
          kErrLockTimeout,
          fmt::format("lock {}: {}", win32::Narrow(path.wstring()), kErrLockTimeout.text())));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vexa::platform
