// The program's configuration: the shared configuration plus the endpoints
// only this program uses. A plain value, never changed after loading.
#pragma once

#include <string>

#include "shared/config/config.h"

namespace vexa::mcp::config {

struct Config : vexa::config::Config {
  std::string MCPEndpoint() const { return APIURL + "/mcp"; }
  std::string PlaybookEndpoint() const { return APIURL + "/v1/playbook"; }
  std::string PlaybookCachePath() const;
};

// Loads the shared configuration with this program's user agent.
Result<Config> Load();

}  // namespace vexa::mcp::config
