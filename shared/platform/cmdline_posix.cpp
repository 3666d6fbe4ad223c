#include "shared/platform/cmdline.h"

namespace vexa::platform {

std::string ShellCommandLine(const std::vector<std::string>& argv) {
  return POSIXShellCommandLine(argv);
}

}  // namespace vexa::platform
