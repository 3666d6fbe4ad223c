#include <unistd.h>
#include <uuid/uuid.h>

#include <ctime>

#include "shared/platform/env.h"
#include "shared/platform/machine.h"

namespace vexa::platform {

std::optional<std::string> MachineName() {
  uuid_t id;
  // The UUID comes from the platform expert, which is there from boot; the
  // wait only bounds a call made while the system is still starting.
  const timespec wait{1, 0};
  if (::gethostuuid(id, &wait) == 0) {
    uuid_string_t text;
    uuid_unparse_upper(id, text);
    return std::string(text);
  }
  return HostName();
}

}  // namespace vexa::platform
