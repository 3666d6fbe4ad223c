#include "shared/platform/socket.h"
#include "shared/platform/tcp.h"

namespace vexa::platform {

// Without a Linux-only option, the retransmission limit is the socket layer's
// own where it has one (Windows).
bool LimitUnacknowledged(std::intptr_t socket, std::chrono::milliseconds limit) {
  return SetRetransmitLimit(socket, limit);
}

}  // namespace vexa::platform
