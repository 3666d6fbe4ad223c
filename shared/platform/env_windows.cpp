#include <stdlib.h>

#include <vector>

#include "shared/platform/env.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

using win32::Narrow;
using win32::Widen;

std::optional<std::string> GetEnv(const std::string& name) {
  auto wname = Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty string".
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

Result<void> SetEnv(const std::string& name, const std::string& value) {
  auto wname = Widen(name);
  auto wvalue = Widen(value);
  // The process environment is what children inherit and GetEnv reads; the C
  // runtime keeps a copy of its own for getenv, kept in step where it can be
  // (it cannot hold an empty value).
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) {
    return Fail(win32::LastError(fmt::format("setenv {}", name)));
  }
  if (!wvalue.empty()) ::_wputenv_s(wname.c_str(), wvalue.c_str());
  return {};
}

void UnsetEnv(const std::string& name) {
  auto wname = Widen(name);
  ::SetEnvironmentVariableW(wname.c_str(), nullptr);
  ::_wputenv_s(wname.c_str(), L"");
}

// %USERPROFILE% is the user's profile directory, set for every session; like
// $HOME on POSIX, the variable alone decides.
std::optional<std::filesystem::path> HomeDir() {
  auto profile = GetEnv("USERPROFILE");
  if (!profile || profile->empty()) return std::nullopt;
  return std::filesystem::path(Widen(*profile));
}

// The DNS host name, as gethostname() gives it elsewhere (not the upper-case
// NetBIOS name).
std::optional<std::string> HostName() {
  wchar_t buf[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size) || size == 0) return std::nullopt;
  return Narrow(std::wstring_view(buf, size));
}

// Windows identifies users by SIDs, not numbers.
std::int64_t UserID() { return -1; }

Result<std::filesystem::path> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win32::LastError("cannot determine executable path"));
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vexa::platform
