#include "shared/config/config.h"

#include <filesystem>

#include "shared/core/strings.h"
#include "shared/netutil/url.h"
#include "shared/platform/env.h"

#ifndef VEXA_PRODUCTION_API_URL
#define VEXA_PRODUCTION_API_URL "https://api.vexa.film"
#endif
#ifndef VEXA_PRODUCTION_APP_URL
#define VEXA_PRODUCTION_APP_URL "https://app.vexa.film"
#endif

namespace vexa::config {

const char* const kProductionAPIURL = VEXA_PRODUCTION_API_URL;
const char* const kProductionAppURL = VEXA_PRODUCTION_APP_URL;

namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

std::string envOr(const std::string& name, const std::string& fallback) {
  auto v = platform::GetEnv(name);
  if (!v) return fallback;
  auto trimmed = TrimSpace(*v);
  return trimmed.empty() ? fallback : std::string(trimmed);
}

Result<Mode> resolveMode() {
  auto raw = platform::GetEnv("VEXA_MODE").value_or("");
  std::string trimmed(TrimSpace(raw));
  if (trimmed.empty()) return Mode("production");
  auto lower = ToLower(trimmed);
  if (knownMode(lower)) return lower;
  std::string valid;
  for (auto m : kValidModes) {
    if (!valid.empty()) valid += ", ";
    valid += m;
  }
  return Fail(Errorf("Unknown VEXA_MODE {}. Valid modes: {}.", Quote(trimmed), valid));
}

Result<void> checkScheme(const std::string& url) {
  auto parsed = netutil::ParseURL(url);
  if (!parsed || parsed->Host.empty()) {
    return Fail(Errorf("{} is not a valid URL. Use https://host or, for local development, http://localhost:PORT",
                       Quote(url)));
  }
  if (parsed->Scheme == "https") return {};
  if (parsed->Scheme == "http") {
    if (netutil::IsLoopbackHost(parsed->Hostname())) return {};
    return Fail(Errorf("refusing to use {} — VEXA credentials must not be sent in cleartext.\n"
                       "Use https://, or a loopback address (localhost / 127.0.0.1) for local development",
                       url));
  }
  return Fail(Errorf("{} must use https:// (or http:// to a loopback address for local development)", Quote(url)));
}

std::string deriveAppURL(const std::string& api_url) {
  std::string out = api_url;
  replaceFirst(out, "://api.", "://app.");
  replaceFirst(out, "localhost:3080", "localhost:3000");
  return out;
}

}  // namespace

std::string expandHome(const std::string& path) {
  // Only a bare tilde or one before a slash counts; "~creds" is an ordinary relative name.
  if (path != "~" && path.rfind("~/", 0) != 0) return path;
  auto home = platform::HomeDir();
  if (!home) return path;
  if (path == "~") return home->string();
  return (*home / PathFromUTF8(path.substr(2))).string();
}

Result<Config> Load(const std::string& user_agent) {
  auto mode = resolveMode();
  if (!mode) return Fail(mode.error());

  std::string api_url = trimTrailingSlashes(envOr("VEXA_API_URL", kProductionAPIURL));
  std::string app_default = kProductionAppURL;
  if (!TrimSpace(platform::GetEnv("VEXA_API_URL").value_or("")).empty()) app_default = deriveAppURL(api_url);
  std::string app_url = trimTrailingSlashes(envOr("VEXA_APP_URL", app_default));

  if (auto r = checkScheme(api_url); !r) return Fail(Wrapf(r.error(), "VEXA_API_URL: {}", r.error()));
  if (auto r = checkScheme(app_url); !r) return Fail(Wrapf(r.error(), "VEXA_APP_URL: {}", r.error()));

  std::filesystem::path dir = PathFromUTF8(expandHome(envOr("VEXA_CONFIG_DIR", "~/.vexa")));
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (!ec) dir = abs;

  Config cfg;
  cfg.Mode = *mode;
  cfg.APIURL = api_url;
  cfg.AppURL = app_url;
  cfg.ConfigDir = dir.string();
  cfg.CredentialsPath = (dir / "credentials.json").string();
  cfg.EnvAPIKey = std::string(TrimSpace(platform::GetEnv("VEXA_API_KEY").value_or("")));
  cfg.UserAgent = user_agent;
  return cfg;
}

}  // namespace vexa::config
