#include <winsock2.h>

#include "shared/platform/socket.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

Result<void> SetListenBacklog(std::intptr_t, int) {
  // Windows keeps the queue given to the first listen(); calling it again
  // succeeds without changing anything, so there is nothing to do.
  return {};
}

Result<void> PrepareExclusiveListener(std::intptr_t socket) {
  // On Windows SO_REUSEADDR would let another program take over the port;
  // exclusive use is the safe choice, and a port in TIME_WAIT binds anyway.
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Fail(win32::LastError("could not set SO_EXCLUSIVEADDRUSE", static_cast<DWORD>(::WSAGetLastError())));
  }
  return {};
}

void CloseSocket(std::intptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }

bool IsConnectionRefused(long os_error) { return os_error == WSAECONNREFUSED; }

}  // namespace vexa::platform
