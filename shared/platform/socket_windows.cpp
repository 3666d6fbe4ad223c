#include <winsock2.h>

#include <chrono>

#include "shared/platform/socket.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

// TCP_MAXRT from ws2ipdef.h, which MinGW's headers do not define.
constexpr int kTCPMaxRT = 5;

}  // namespace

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

void DiscardConnection(std::intptr_t socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  u_long pending = 0;
  char buf[4096];
  // Only what has arrived, so that nothing waits; bounded all the same.
  for (int i = 0; i < 16 && ::ioctlsocket(s, FIONREAD, &pending) == 0 && pending > 0; ++i) {
    if (::recv(s, buf, sizeof buf, 0) <= 0) break;
  }
  ::shutdown(s, SD_BOTH);
}

bool SetRetransmitLimit(std::intptr_t socket, std::chrono::milliseconds limit) {
  const DWORD seconds = static_cast<DWORD>(std::chrono::ceil<std::chrono::seconds>(limit).count());
  return ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, kTCPMaxRT,
                      reinterpret_cast<const char*>(&seconds), sizeof seconds) == 0;
}

}  // namespace vexa::platform
