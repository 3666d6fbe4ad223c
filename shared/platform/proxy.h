// The proxy settings a system keeps for its user outside the environment.
//
// A program started from a desktop (the Start menu, a host application's own
// launcher) often sees no proxy variables, while the user's session has its
// proxy configured in the system: on Windows in the per-user Internet
// settings, possibly through an automatic configuration (PAC) script. Where a
// system keeps none that this program reads (Linux: only the environment),
// SystemProxyFor finds nothing. The choice among these settings, their bypass
// list included, is made by the caller (shared/http/proxy.h), the same way on
// every system; only reading them and running the script is done here.
//
// Windows' automatic detection (WPAD) is not used: it searches the network for
// a script on every start, on networks that mostly have none, while the
// networks that need a proxy set the script or the proxy explicitly.
//
// Thread safety: SystemProxyFor may be called from any thread. On Windows its
// answers are kept for a minute, so a script is not run for every request (ten
// minutes when the script could not be fetched or run: fetching it waits up to
// a few seconds for its server).
#pragma once

#include <optional>
#include <string>

namespace vexa::platform {

struct SystemProxySettings {
  // How people know these settings, for messages: "the Windows proxy settings".
  std::string Origin;
  // The manual proxy as the system keeps it: "host:port", or one per scheme
  // ("http=host:port;https=host:port"); "" for none.
  std::string Proxy;
  // The hosts that go direct as the system keeps them ("<local>;*.corp.example").
  std::string Bypass;
  // The address of the automatic configuration script, or "".
  std::string Script;
  // When `Script` is set: the proxies it chose for the URL asked about
  // ("host:port;host:port", "" for a direct connection), or nullopt when the
  // script could not be fetched or run (then the manual proxy applies).
  std::optional<std::string> ScriptChoice;
};

// The user's proxy settings as they apply to `url`, or nullopt where the
// system keeps none (or none are set).
std::optional<SystemProxySettings> SystemProxyFor(const std::string& url);

}  // namespace vexa::platform
