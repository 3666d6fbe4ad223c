#include <linux/filter.h>
#include <sys/socket.h>

#include "testing/black_hole.h"

namespace vexa::testing {

bool DropEverythingArriving(rawsock::Handle socket) {
  // One classic BPF instruction: accept 0 bytes of any packet, which drops it.
  sock_filter drop[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog program{1, drop};
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                      sizeof program) == 0;
}

}  // namespace vexa::testing
