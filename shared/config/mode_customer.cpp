#include "shared/config/mode_customer.h"

#include <algorithm>

namespace vexa::config {

bool knownMode(std::string_view mode) {
  return std::find(validModes.begin(), validModes.end(), mode) != validModes.end();
}

}  // namespace vexa::config
