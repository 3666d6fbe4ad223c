// Which proxy a request goes through, and where that setting came from.
//
// The choice is made here and handed to libcurl as an explicit proxy (or an
// explicit "none"), instead of letting libcurl read the environment itself:
// every message about a failed connection can then name the proxy and the
// setting that chose it, the status command can show it, and the rules are
// the same on every system, the system's own settings included:
//
//   - An https:// address uses HTTPS_PROXY, an http:// one HTTP_PROXY; either
//     falls back to ALL_PROXY. Each is read in lower case first, then in upper
//     case, as libcurl reads them. Unlike libcurl, HTTP_PROXY counts in upper
//     case too, except in a CGI program (REQUEST_METHOD set), where it could
//     come from a request's "Proxy:" header; there http:// takes ALL_PROXY
//     only.
//   - A value without a scheme is an http:// proxy; one without a port gets
//     libcurl's default (1080 for http://, 443 for https://). Credentials go
//     in the address (http://user:password@host:port, percent-encoded) and
//     are sent with Basic authentication.
//   - NO_PROXY (or no_proxy) lists the hosts that go direct, separated by
//     commas or blanks: "*" for all, a host name for itself and every name
//     under it ("corp.example", ".corp.example" and "*.corp.example" alike),
//     an IP address, or a CIDR range ("10.0.0.0/8", "fd00::/8"); any of them
//     may end in ":port" to match that port only. Names are not resolved to
//     match addresses.
//   - Loopback hosts (localhost, 127.0.0.0/8, ::1) never go through a proxy,
//     which could not reach them.
//   - When the environment names no proxy for the address, the system's own
//     settings apply (platform/proxy.h: on Windows the user's Internet
//     settings, their bypass list and automatic configuration script);
//     NO_PROXY is honoured for those too.
//
// Thread safety: ProxyFor may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/core/error.h"
#include "shared/platform/proxy.h"

namespace vexa::http {

struct Proxy {
  std::string Scheme;  // http, https, socks4, socks4a, socks5 or socks5h
  std::string Host;    // an IPv6 literal in brackets
  int Port = 0;
  std::string UserInfo;  // "user:password" as written (percent-encoded), or ""
  // Where the setting came from, for messages: "HTTPS_PROXY", "the Windows proxy settings".
  std::string Source;

  // What libcurl is given: scheme://[userinfo@]host:port.
  std::string URL() const;
  // "host:port", as messages name the proxy.
  std::string Address() const;
  // The URL with the password masked, for showing: http://ann:****@host:port.
  std::string Shown() const;
  bool HasCredentials() const { return !UserInfo.empty(); }
};

// The proxy a request to `url` goes through, or nullopt for a direct
// connection. Fails, naming the setting, when the one that applies is not a
// proxy address.
Result<std::optional<Proxy>> ProxyFor(std::string_view url);

namespace internal {

// A proxy address as a setting holds it; `default_port` serves when it names none.
Result<Proxy> ParseProxy(std::string_view value, std::string source, int default_port);
// Whether NO_PROXY's `list` sends `host` (lower case, no brackets) at `port` direct.
bool NoProxyMatches(std::string_view list, std::string_view host, int port);
// The proxy the system's `settings` choose for `scheme`://`host`:`port`, or nullopt for direct.
Result<std::optional<Proxy>> FromSystemSettings(const platform::SystemProxySettings& settings,
                                                std::string_view scheme, std::string_view host,
                                                int port);

}  // namespace internal

}  // namespace vexa::http
