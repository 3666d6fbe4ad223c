#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <map>
#include <mutex>

#include "shared/platform/proxy.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

using steadyClock = std::chrono::steady_clock;

// How long an answer is kept: long enough that a script is not fetched and run
// for every request, short enough that a changed setting (a VPN that came up)
// applies within a minute. A script that could not be fetched or run is tried
// again less often, as each try may wait for its server.
constexpr auto kKeep = std::chrono::minutes(1);
constexpr auto kKeepFailedScript = std::chrono::minutes(10);
constexpr size_t kMaxKept = 32;
// A script's server that does not answer holds the request that asked.
constexpr int kScriptTimeoutMs = 3000;

// Takes a string WinHTTP allocated, freeing it.
std::string take(LPWSTR text) {
  if (text == nullptr) return "";
  std::string out = win32::Narrow(text);
  ::GlobalFree(text);
  return out;
}

// The proxies the script at `script` chooses for `url`, or nullopt when it
// could not be fetched or run.
std::optional<std::string> runScript(const std::string& script, const std::string& url) {
  HINTERNET session = ::WinHttpOpen(L"vexa-mcp", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  ::WinHttpSetTimeouts(session, kScriptTimeoutMs, kScriptTimeoutMs, kScriptTimeoutMs,
                       kScriptTimeoutMs);
  const std::wstring wide_script = win32::Widen(script);
  const std::wstring wide_url = win32::Widen(url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = wide_script.c_str();
  // A script served behind the company's single sign-on is fetched with the user's logon.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  const BOOL ok = ::WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info);
  std::string chosen = take(info.lpszProxy);
  take(info.lpszProxyBypass);
  ::WinHttpCloseHandle(session);
  if (!ok) return std::nullopt;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) chosen.clear();
  return chosen;
}

std::optional<SystemProxySettings> read(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  SystemProxySettings settings;
  settings.Origin = "the Windows proxy settings";
  settings.Proxy = take(config.lpszProxy);
  settings.Bypass = take(config.lpszProxyBypass);
  settings.Script = take(config.lpszAutoConfigUrl);
  if (settings.Proxy.empty() && settings.Script.empty()) return std::nullopt;
  if (!settings.Script.empty()) settings.ScriptChoice = runScript(settings.Script, url);
  return settings;
}

struct keptAnswer {
  std::optional<SystemProxySettings> Settings;
  steadyClock::time_point Until;
};

}  // namespace

std::optional<SystemProxySettings> SystemProxyFor(const std::string& url) {
  static std::mutex mu;
  static std::map<std::string, keptAnswer> kept;
  const auto now = steadyClock::now();
  {
    std::lock_guard lock(mu);
    if (auto it = kept.find(url); it != kept.end() && now < it->second.Until)
      return it->second.Settings;
  }
  // Read outside the lock: a script may take seconds, and other URLs need not wait for it.
  auto settings = read(url);
  std::lock_guard lock(mu);
  if (kept.size() >= kMaxKept) kept.clear();
  const bool script_failed = settings && !settings->Script.empty() && !settings->ScriptChoice;
  kept[url] = keptAnswer{settings, now + (script_failed ? kKeepFailedScript : kKeep)};
  return settings;
}

}  // namespace vexa::platform
