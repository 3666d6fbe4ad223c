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

Result<std::intptr_t> FileLock::openLockFile(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link in the lock file's place is opened
  // as itself (and refused below), not followed.
  win32::Handle h(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!h.Valid()) return Fail(lockError(::GetLastError(), "open", path));
  const bool created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  BY_HANDLE_FILE_INFORMATION facts{};
  if (::GetFileType(h.Get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.Get(), &facts) ||
      (facts.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return Fail(Error::Wrap(
        ErrNotRegular, fmt::format("lock {}: not a regular file", win32::Narrow(path.wstring()))));
  }
  // The owner-only access list, as the credentials file has.
  if (created) (void)RestrictToOwner(path);
  return reinterpret_cast<std::intptr_t>(h.Release());
}

Result<bool> FileLock::tryLock(std::intptr_t handle, const std::filesystem::path& path) {
  OVERLAPPED ov{};
  if (::LockFileEx(asHandle(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &ov)) {
    return true;
  }
  DWORD e = ::GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  return Fail(lockError(e, "lock", path));
}

void FileLock::closeLockFile(std::intptr_t handle) {
  OVERLAPPED ov{};
  ::UnlockFileEx(asHandle(handle), 0, 1, 0, &ov);
  ::CloseHandle(asHandle(handle));
}

}  // namespace vexa::platform
