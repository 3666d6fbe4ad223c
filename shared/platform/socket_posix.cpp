#include "shared/platform/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vexa::platform {

Result<void> SetListenBacklog(std::intptr_t socket, int backlog) {
  // POSIX lets listen() be called again on a listening socket to change its queue.
  if (::listen(static_cast<int>(socket), backlog) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "could not set the listen backlog"));
  }
  return {};
}

Result<void> PrepareExclusiveListener(std::intptr_t socket) {
  int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "could not set SO_REUSEADDR"));
  }
  return {};
}

void CloseSocket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

bool IsConnectionRefused(long os_error) { return os_error == ECONNREFUSED; }

}  // namespace vexa::platform
