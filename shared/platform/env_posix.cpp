#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "shared/platform/env.h"
#include "shared/platform/errno_posix.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace vexa::platform {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<void> SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    const int err = errno;
    return Fail(osError(err, fmt::format("setenv {}", name)));
  }
  return {};
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::filesystem::path> HomeDir() {
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

std::optional<std::string> HostName() {
  // The longest name the system allows (64 bytes on Linux, 255 on macOS),
  // with room for the terminating null.
  long longest = ::sysconf(_SC_HOST_NAME_MAX);
  if (longest <= 0) longest = 255;
  std::vector<char> buf(static_cast<size_t>(longest) + 1, '\0');
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf.data());
}

std::int64_t UserID() { return static_cast<std::int64_t>(::getuid()); }

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail(Error::New("cannot determine executable path"));
  auto p = std::filesystem::canonical(buf.data(), ec);
#else
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (ec) return Fail(Error::FromCode(ec, fmt::format("cannot determine executable path: {}", ec.message())));
  return p;
}

}  // namespace vexa::platform
