// The resolved configuration shared by every command: mode, backend and
// dashboard base URLs, configuration directory, API-key override, user agent,
// and the endpoints of the sign-in flow.
//
// Loaded once from the environment (flags are copied there first) and never
// changed afterwards; a plain value that any thread may read.
#pragma once

#include <string>

#include "shared/config/mode_customer.h"
#include "shared/core/error.h"

namespace vexa::config {

// The production base URLs, fixed when the program is built.
extern const char* const kProductionAPIURL;
extern const char* const kProductionAppURL;

struct Config {
  config::Mode Mode;
  std::string APIURL;           // backend base URL, no trailing "/"
  std::string AppURL;           // dashboard base URL, no trailing "/"
  std::string ConfigDir;        // absolute
  std::string CredentialsPath;  // ConfigDir/credentials.json
  std::string EnvAPIKey;        // VEXA_API_KEY, trimmed; "" when none
  std::string UserAgent;

  std::string TokenURL() const { return APIURL + "/oauth/cli/token"; }
  std::string AuthorizeURL() const { return AppURL + "/oauth/cli/authorize"; }
  std::string APIKeysPageURL() const { return AppURL + "/settings/api-keys"; }
  // A short name of the configuration for display: the mode.
  std::string Describe() const { return Mode; }
};

// Resolves the configuration from the environment; `user_agent` is kept as given.
Result<Config> Load(const std::string& user_agent);

// `path` with a leading "~" or "~/" replaced by the home directory; any
// other path, or any path when there is no home directory, as given.
std::string expandHome(const std::string& path);

}  // namespace vexa::config
