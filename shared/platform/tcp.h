// How long a TCP connection may go on sending into a dead path. Without a
// bound the kernel retransmits unacknowledged data for many minutes (about
// fifteen on Linux), so a request written into a connection that silently
// died (a laptop that slept, a Wi-Fi network that changed, a VPN that came
// up) would wait for the caller's own time limit instead of failing.
//
// Linux has TCP_USER_TIMEOUT, which also ends keep-alive probing that gets
// no answer; Windows has TCP_MAXRT (whole seconds, retransmissions only).
// Elsewhere nothing is set and the system's own limit applies.
//
// Thread safety: free functions on a socket the caller owns.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexa::platform {

// Makes the connection of `socket` fail once data it sent has stayed
// unacknowledged for `limit`. Best effort: false where the system has no such
// option or refused it; the connection works either way.
bool LimitUnacknowledged(std::intptr_t socket, std::chrono::milliseconds limit);

}  // namespace vexa::platform
