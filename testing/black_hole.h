// Makes an established TCP connection look, to its peer, as if the path to it
// had died: nothing the peer sends is acknowledged and nothing comes back,
// with neither FIN nor RST. A relay on 127.0.0.1 cannot get that by merely
// not forwarding, since its kernel still acknowledges whatever arrives (and
// answers keep-alive probes); so on Linux a socket filter that drops every
// arriving packet is attached to the relay's end, before TCP sees them.
//
// Thread safety: a free function on a socket the caller owns.
#pragma once

#include "testing/raw_socket.h"

namespace vexa::testing {

// Drops every packet arriving for `socket` from now on; false where the
// system cannot (outside Linux), and the caller should then skip.
bool DropEverythingArriving(rawsock::Handle socket);

}  // namespace vexa::testing
