// What names this computer in the keys that bind a file to it (the playbook
// cache's).
//
// That is its host name, except on macOS, whose host name follows the network
// it joins (the name a DHCP server hands out, a ".local" name renumbered after
// a clash with another computer's): a Mac is named by its hardware UUID, the
// one gethostuuid() reports, and by its host name only when that is
// unavailable. Changing what a system's name is made of makes what was bound
// to the old name unreadable there.
//
// Thread safety: any thread.
#pragma once

#include <optional>
#include <string>

namespace vexa::platform {

// nullopt when nothing names the computer.
std::optional<std::string> MachineName();

}  // namespace vexa::platform
