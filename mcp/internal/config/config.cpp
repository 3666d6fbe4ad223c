#include "mcp/internal/config/config.h"

#include <filesystem>

#include <fmt/format.h>

#include "mcp/internal/version/version.h"
#include "shared/core/strings.h"

namespace vexa::mcp::config {

std::string Config::PlaybookCachePath() const {
  return (PathFromUTF8(ConfigDir) / "playbook.enc").string();
}

Result<Config> Load() {
  auto shared = vexa::config::Load(fmt::format("{}/{}", kProgramName, kProgramVersion));
  if (!shared) return Fail(shared.error());
  Config cfg;
  static_cast<vexa::config::Config&>(cfg) = *shared;
  return cfg;
}

}  // namespace vexa::mcp::config
