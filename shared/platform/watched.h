// The watched set of the pollers that hand it whole to each wait (the
// portable one over poll or WSAPoll, and macOS's over select): one entry per
// handle, in the order first watched.
//
// Thread safety: the set belongs to its poller's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/platform/poll.h"

namespace vexa::platform {

// Watches `handle` for `events` from now on; 0 stops watching it.
inline void updateWatched(std::vector<PollItem>& items, std::intptr_t handle, short events) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->Handle != handle) continue;
    if (events == 0) {
      items.erase(it);
    } else {
      it->Events = events;
    }
    return;
  }
  if (events != 0) items.push_back({handle, events, 0});
}

}  // namespace vexa::platform
