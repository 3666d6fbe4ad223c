// The few TCP socket calls the raw HTTP peer (raw_http.h) needs, one source
// per platform: a listener on 127.0.0.1, a connection to it, bounded waits for a
// connection and for bytes, sending, and closing either in order or with a reset.
//
// Thread safety: calls on different sockets may run at once; one socket is
// used by one thread at a time, except that Close may end a wait on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::testing::rawsock {

using Handle = std::intptr_t;
inline constexpr Handle kInvalid = -1;

// A listening socket on 127.0.0.1 with a port the OS chose (written to *port).
Handle ListenLoopback(int* port);
// The next connection, or kInvalid when none came within `wait`.
Handle Accept(Handle listener, std::chrono::milliseconds wait);
// A connection to 127.0.0.1:`port`, or kInvalid when it was refused.
Handle ConnectLoopback(int port);
// The bytes that arrived within `wait`: nullopt when none did, "" when the
// peer closed or the socket failed.
std::optional<std::string> Receive(Handle socket, std::chrono::milliseconds wait);
// Sends all of `data`; false when the peer is gone.
bool SendAll(Handle socket, std::string_view data);
// Closes after sending what is queued (a FIN).
void Close(Handle socket);
// Closes at once with a reset (RST), dropping anything unsent.
void CloseWithReset(Handle socket);

}  // namespace vexa::testing::rawsock
