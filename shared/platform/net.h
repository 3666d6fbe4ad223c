// TCP reachability: whether a connection to host:port can be opened, for a
// diagnostic before a long wait on that address.
//
// ProbeTCP itself is portable (net.cpp): it looks the name up and tries each
// address in turn under one deadline, waiting for each connection with Poll
// and a Waker that the context's cancellation wakes. The lookup and the
// socket calls are the OS's (net_posix.cpp, net_windows.cpp).
//
// Thread safety: free functions without shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::platform {

class Waker;

// Opens a TCP connection to host:port and closes it at once; nothing is sent.
// Bounded by `timeout` and by the context.
Result<void> ProbeTCP(const Context& ctx, const std::string& host, const std::string& port,
                      std::chrono::milliseconds timeout);

// ---- Between net.cpp and the OS's part ----

// One address a lookup gave: what socket to make, and the socket address.
struct tcpAddress {
  int Family = 0;
  int Type = 0;
  int Protocol = 0;
  std::string Bytes;
};
// Per OS: the addresses of host:port, in the order to try them.
Result<std::vector<tcpAddress>> lookUpTCP(const std::string& host, const std::string& port);
// Per OS: connects to one address without waiting past `deadline`, through
// awaitConnect, and closes the connection.
Result<void> connectOne(const Context& ctx, const tcpAddress& address,
                        Context::Clock::time_point deadline, Waker& waker);
// Waits until the connection under way on `socket` is made or has failed, and
// returns what Poll saw on it (kPollOut, kPollErr); fails with "i/o timeout"
// at `deadline`, and with the context's error when it ends, which must wake
// `waker`.
Result<short> awaitConnect(const Context& ctx, std::intptr_t socket,
                           Context::Clock::time_point deadline, Waker& waker);

}  // namespace vexa::platform
