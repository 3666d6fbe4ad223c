#include <aclapi.h>

#include <random>
#include <vector>

#include "shared/core/strings.h"
#include "shared/platform/files.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

using win32::Handle;

namespace {

// Windows reports a path through a regular file as merely not found; POSIX
// calls that ENOTDIR, a real failure rather than an absent file.
DWORD refineNotFound(DWORD code, const std::filesystem::path& path) {
  if (code != ERROR_PATH_NOT_FOUND) return code;
  for (auto p = path.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) continue;
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? code : ERROR_DIRECTORY;
  }
  return code;
}

Error osError(DWORD code, std::string_view op, const std::filesystem::path& path) {
  code = refineNotFound(code, path);
  auto text = fmt::format("{} {}: {}", op, win32::Narrow(path.wstring()), win32::ErrorText(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::Wrap(ErrNotExist, std::move(text));
  }
  return Error::FromCode(std::error_code(static_cast<int>(code), std::system_category()), std::move(text));
}

// The Windows counterpart of modes 0700 and 0600: a protected DACL (nothing
// inherited from the parent) with one entry giving the current user full
// control, inherited by what a directory holds.
class ownerOnly {
 public:
  static Result<ownerOnly> Make() {
    ownerOnly o;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return Fail(win32::LastError("open process token"));
    }
    Handle token_handle(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    o.user_.resize(size);
    if (!::GetTokenInformation(token, TokenUser, o.user_.data(), size, &size)) {
      return Fail(win32::LastError("read process token"));
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(o.user_.data())->User.Sid;
    DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    o.acl_.resize(acl_size);
    PACL acl = reinterpret_cast<PACL>(o.acl_.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                 GENERIC_ALL, sid)) {
      return Fail(win32::LastError("build access list"));
    }
    return o;
  }

  // For CreateDirectoryW / CreateFileW, so the object never exists with wider access.
  SECURITY_ATTRIBUTES* Attributes() {
    ::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&sd_, TRUE, acl(), FALSE);
    ::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    sa_ = SECURITY_ATTRIBUTES{sizeof sa_, &sd_, FALSE};
    return &sa_;
  }

  PSID User() { return reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid; }

  // Puts the access list on an existing file or directory.
  Result<void> Apply(const std::filesystem::path& path) {
    std::wstring name = path.wstring();
    DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, acl(), nullptr);
    if (rc != ERROR_SUCCESS) return Fail(osError(rc, "set access", path));
    return {};
  }

 private:
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

Result<void> mkdirAll(const std::filesystem::path& dir, ownerOnly& access) {
  if (dir.empty()) return {};
  DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(osError(ERROR_DIRECTORY, "mkdir", dir));
  }
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = mkdirAll(parent, access); !r) return r;
  }
  if (!::CreateDirectoryW(dir.c_str(), access.Attributes())) {
    DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return Fail(osError(e, "mkdir", dir));
  }
  return {};
}

// True when the file's access list lets another user in. The system account
// and the administrators, who can take any file, do not count (files in a
// user's profile grant them access by default); only entries that apply to
// the file itself do. When the list cannot be read, nothing is claimed.
bool othersMayAccess(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  struct Freer {
    PSECURITY_DESCRIPTOR sd;
    ~Freer() { ::LocalFree(sd); }
  } freer{sd};
  // No access list at all means everyone may do anything.
  if (dacl == nullptr) return true;
  auto access = ownerOnly::Make();
  if (!access) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    PSID sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (::EqualSid(sid, access->User()) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
        ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    return true;
  }
  return false;
}

FileStamp stampOf(const BY_HANDLE_FILE_INFORMATION& facts) {
  FileStamp s;
  s.Exists = true;
  s.Device = facts.dwVolumeSerialNumber;
  s.Inode = (static_cast<std::uint64_t>(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow;
  s.Size = (static_cast<std::uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
  // 100-nanosecond ticks; only equality matters, so no epoch is converted.
  s.ModifiedNs = static_cast<std::int64_t>(
                      (static_cast<std::uint64_t>(facts.ftLastWriteTime.dwHighDateTime) << 32) |
                      facts.ftLastWriteTime.dwLowDateTime) *
                  100;
  return s;
}

std::string randomPart() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^
                                          static_cast<uint64_t>(::GetCurrentProcessId()) << 32);
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(osError(::GetLastError(), "open", path));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &n, nullptr)) return Fail(osError(::GetLastError(), "read", path));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    FileInfo* info) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return Fail(osError(::GetLastError(), "open", path));
  // A named pipe or a device opened under a file's name is not a disk file.
  BY_HANDLE_FILE_INFORMATION facts{};
  if (::GetFileType(h.Get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.Get(), &facts) ||
      (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Fail(Error::Wrap(
        ErrNotRegular, fmt::format("read {}: not a regular file", win32::Narrow(path.wstring()))));
  }
  auto too_large = [&] {
    return Fail(
        Error::Wrap(ErrTooLarge, fmt::format("read {}: larger than {}",
                                              win32::Narrow(path.wstring()), SizeText(max_bytes))));
  };
  std::uint64_t size = (static_cast<std::uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
  if (size > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(size));
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &n, nullptr))
      return Fail(osError(::GetLastError(), "read", path));
    if (n == 0) break;
    if (out.size() + n > max_bytes) return too_large();
    out.append(buf, n);
  }
  if (info != nullptr) {
    info->OthersMayAccess = othersMayAccess(h.Get());
    info->Stamp = stampOf(facts);
  }
  return out;
}

Result<FileStamp> StatFile(const std::filesystem::path& path) {
  // Attributes only: no read access needed, and any sharing allowed.
  Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return FileStamp{};
    return Fail(osError(e, "stat", path));
  }
  BY_HANDLE_FILE_INFORMATION facts{};
  if (!::GetFileInformationByHandle(h.Get(), &facts))
    return Fail(osError(::GetLastError(), "stat", path));
  return stampOf(facts);
}

Result<void> RestrictToOwner(const std::filesystem::path& path) {
  auto access = ownerOnly::Make();
  if (!access) return Fail(access.error());
  return access->Apply(path);
}

Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view data,
                             std::string_view temp_prefix, std::string_view temp_suffix) {
  auto access = ownerOnly::Make();
  if (!access) return Fail(access.error());
  auto dir = target.parent_path();
  if (auto r = mkdirAll(dir, *access); !r) return r;

  std::filesystem::path temp;
  Handle h;
  for (int attempt = 0; attempt < 10000 && !h.Valid(); ++attempt) {
    temp = dir / win32::Widen(fmt::format("{}{}{}", temp_prefix, randomPart(), temp_suffix));
    h = Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, access->Attributes(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Valid()) {
      DWORD e = ::GetLastError();
      if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return Fail(osError(e, "open", temp));
    }
  }
  if (!h.Valid()) return Fail(osError(ERROR_FILE_EXISTS, "open", temp));
  struct Cleanup {
    const std::filesystem::path& p;
    ~Cleanup() { ::DeleteFileW(p.c_str()); }
  } cleanup{temp};

  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!::WriteFile(h.Get(), data.data() + off, chunk, &n, nullptr)) {
      return Fail(osError(::GetLastError(), "write", temp));
    }
    off += n;
  }
  // Flush before the rename so a power loss cannot expose an empty file under the final name.
  if (!::FlushFileBuffers(h.Get())) return Fail(osError(::GetLastError(), "sync", temp));
  h.Close();
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    return Fail(Error::FromCode(std::error_code(static_cast<int>(e), std::system_category()),
                                fmt::format("rename {} {}: {}", win32::Narrow(temp.wstring()),
                                            win32::Narrow(target.wstring()), win32::ErrorText(e))));
  }
  // The renamed file keeps the access list it was created with; set it again
  // in case an older file of that name had been given a wider one.
  if (auto r = access->Apply(target); !r) return r;
  return {};
}

Result<void> MakeDirectories(const std::filesystem::path& dir) {
  auto access = ownerOnly::Make();
  if (!access) return Fail(access.error());
  return mkdirAll(dir, *access);
}

Result<bool> IsOwnerOnly(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.wstring();
  DWORD rc = ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail(osError(rc, "read access", path));
  struct Freer {
    PSECURITY_DESCRIPTOR sd;
    ~Freer() { ::LocalFree(sd); }
  } freer{sd};
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision)) return Fail(win32::LastError("read access"));
  // No access list at all means everyone may do anything.
  if (dacl == nullptr || !(control & SE_DACL_PROTECTED)) return false;
  auto access = ownerOnly::Make();
  if (!access) return Fail(access.error());
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return Fail(win32::LastError("read access"));
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), access->User())) return false;
  }
  return dacl->AceCount > 0;
}

Result<bool> RemoveFile(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return true;
  DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
  return Fail(osError(e, "remove", path));
}

}  // namespace vexa::platform
