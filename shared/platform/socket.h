// Small socket facilities the portable libraries in use do not offer.
#pragma once

#include <cstdint>

#include "shared/core/error.h"

namespace vexa::platform {

// Raises the pending-connection queue of a socket that is already listening,
// so a burst of simultaneous connects is not dropped (and retried seconds
// later). `socket` is the native handle; where the OS cannot change the
// queue of a listening socket this succeeds without effect.
Result<void> SetListenBacklog(std::intptr_t socket, int backlog);

// Prepares a socket, before bind, to listen on a fixed port: it may bind again
// at once after a restart, but never shares the port with another listener
// (no SO_REUSEPORT, which would let two servers split the connections).
Result<void> PrepareExclusiveListener(std::intptr_t socket);
// Closes a socket (close() on POSIX, closesocket() on Windows).
void CloseSocket(std::intptr_t socket);
// Whether the OS error number of a failed connect (errno, or the Winsock
// error) says that the peer refused the connection.
bool IsConnectionRefused(long os_error);

}  // namespace vexa::platform
