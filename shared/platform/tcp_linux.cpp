#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "shared/platform/tcp.h"

namespace vexa::platform {

bool LimitUnacknowledged(std::intptr_t socket, std::chrono::milliseconds limit) {
  const unsigned int ms = static_cast<unsigned int>(limit.count());
  return ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0;
}

}  // namespace vexa::platform
