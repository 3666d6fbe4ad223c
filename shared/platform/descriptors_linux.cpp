#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/platform/descriptors_posix.h"

namespace vexa::platform {

int OpenPipe(int fds[2], bool nonblocking) {
  return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
}

int OpenSocket(int family, int type, int protocol, bool nonblocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int AcceptSocket(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

const int kSendNoSignal = MSG_NOSIGNAL;

}  // namespace vexa::platform
