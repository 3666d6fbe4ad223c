#include "shared/config/mode_customer.h"

#include <algorithm>

namespace vexa::config {

bool knownMode(std::string_view mode) {
  return std::find(kValidModes.begin(), kValidModes.end(), mode) != kValidModes.end();
}

}  // namespace vexa::config
