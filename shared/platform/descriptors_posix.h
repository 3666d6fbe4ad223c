// Pipes and sockets made close-on-exec from the start, so that the programs
// this process starts do not inherit them, for the POSIX sources of the
// platform layer (and the test support's raw sockets).
//
// Linux creates them so in one system call (pipe2, SOCK_CLOEXEC, accept4).
// macOS has no such calls: the flags are set right after, and a child that
// another thread forks in between keeps the descriptor, so that, for one, the
// far end of a pipe sees its end only when that child has ended too. Sockets
// on macOS also carry SO_NOSIGPIPE, which Linux asks of each send instead
// (kSendNoSignal).
//
// Each function returns what the system call it stands for returns (a
// descriptor or 0, and -1 with errno set on failure). Thread safety: any
// thread.
#pragma once

namespace vexa::platform {

// pipe(2) with both ends close-on-exec, and non-blocking when `nonblocking`.
int OpenPipe(int fds[2], bool nonblocking);
// socket(2), close-on-exec, and non-blocking when `nonblocking`.
int OpenSocket(int family, int type, int protocol, bool nonblocking);
// accept(2) on `listener`, close-on-exec.
int AcceptSocket(int listener);
// The send(2) flags with which writing to a peer that has gone fails with
// EPIPE instead of raising SIGPIPE.
extern const int kSendNoSignal;

}  // namespace vexa::platform
