#include "shared/http/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "shared/core/strings.h"
#include "shared/netutil/url.h"
#include "shared/platform/env.h"

namespace vexa::http {

namespace {

std::optional<std::string> nonEmpty(const std::string& name) {
  auto value = platform::GetEnv(name);
  if (!value || TrimSpace(*value).empty()) return std::nullopt;
  return std::string(TrimSpace(*value));
}

struct envSetting {
  std::string Value;
  std::string Name;  // the variable it came from
};

// The first of a variable's two spellings that is set. The upper-case name is
// reported when it holds the same value: always on Windows, where the two
// names are one variable.
std::optional<envSetting> variable(const std::string& lower, const std::string& upper) {
  auto from_lower = nonEmpty(lower);
  auto from_upper = nonEmpty(upper);
  if (from_lower) return envSetting{*from_lower, from_upper == from_lower ? upper : lower};
  if (from_upper) return envSetting{*from_upper, upper};
  return std::nullopt;
}

std::vector<std::string_view> splitAny(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t at = s.find_first_of(separators);
    std::string_view part = TrimSpace(s.substr(0, at));
    if (!part.empty()) out.push_back(part);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

bool validHostName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Splits "host:port", "[v6]:port" or a bare IPv6 address; the port is 0 when absent.
std::pair<std::string_view, std::optional<int>> splitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, std::nullopt};
    std::string_view host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') return {host, parsePort(rest.substr(1))};
    return {host, std::nullopt};
  }
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return {entry, std::nullopt};
  }
  return {entry.substr(0, colon), parsePort(entry.substr(colon + 1))};
}

bool inRange(const std::array<std::uint8_t, 16>& address,
             const std::array<std::uint8_t, 16>& network, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((address[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

// A pattern of the Windows bypass list against `text`: '*' stands for any run of characters.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Whether the Windows bypass list sends `host` at `port` direct.
bool systemBypass(std::string_view list, std::string_view host, int port) {
  const std::string host_port = fmt::format("{}:{}", host, port);
  for (std::string_view entry : splitAny(list, "; ,\t")) {
    std::string pattern = ToLower(entry);
    if (pattern == "<local>") {
      // Names without a dot: hosts of the local network.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos)
        return true;
      continue;
    }
    if (auto scheme = pattern.find("://"); scheme != std::string::npos)
      pattern.erase(0, scheme + 3);
    if (wildcardMatch(pattern, host) || wildcardMatch(pattern, host_port)) return true;
  }
  return false;
}

// The entry of a Windows proxy list for `scheme`: the list is either one proxy
// for all ("host:port") or one per scheme ("http=host:port;https=host:port").
std::optional<std::string> systemEntry(std::string_view list, std::string_view scheme) {
  const auto entries = splitAny(list, "; \t");
  const bool per_scheme = std::any_of(entries.begin(), entries.end(),
                                      [](std::string_view e) { return e.find('=') != e.npos; });
  for (std::string_view entry : entries) {
    if (!per_scheme) return std::string(entry);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && ToLower(entry.substr(0, eq)) == scheme) {
      return std::string(TrimSpace(entry.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Proxy::URL() const {
  std::string out = Scheme + "://";
  if (!UserInfo.empty()) out.append(UserInfo).push_back('@');
  return out + Address();
}

std::string Proxy::Address() const { return fmt::format("{}:{}", Host, Port); }

std::string Proxy::Shown() const {
  std::string out = Scheme + "://";
  if (!UserInfo.empty()) {
    const size_t colon = UserInfo.find(':');
    out.append(UserInfo.substr(0, colon));
    if (colon != std::string::npos) out.append(":****");
    out.push_back('@');
  }
  return out + Address();
}

namespace internal {

Result<Proxy> ParseProxy(std::string_view value, std::string source, int default_port) {
  Proxy proxy;
  proxy.Source = std::move(source);
  std::string_view rest = TrimSpace(value);
  if (const size_t sep = rest.find("://"); sep != std::string_view::npos) {
    proxy.Scheme = ToLower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else {
    proxy.Scheme = "http";
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    proxy.UserInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  // What is shown of a setting that cannot be used: never its credentials.
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("the proxy address in {} ({}://{}) is not one vexa-mcp can use: {}",
                       proxy.Source, proxy.Scheme, Printable(authority), why));
  };
  static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                  "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), proxy.Scheme) == std::end(kSchemes)) {
    return refuse("it must start with http://, https:// or socks5://");
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || !netutil::ParseIP(host.substr(1, close - 1))) {
      return refuse("the IPv6 address in brackets is not valid");
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return refuse("the port must follow the host after a colon");
      port_text = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port_text = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return refuse("it names no host");
  if (host.front() != '[' && !validHostName(host))
    return refuse("the host name holds characters a name cannot");
  proxy.Host = ToLower(host);
  if (port_text.empty()) {
    proxy.Port = proxy.Scheme == "https" ? 443 : default_port;
  } else if (auto port = parsePort(port_text)) {
    proxy.Port = *port;
  } else {
    return refuse("the port must be a number from 1 to 65535");
  }
  return proxy;
}

bool NoProxyMatches(std::string_view list, std::string_view host, int port) {
  const auto host_ip = netutil::ParseIP(host);
  for (std::string_view raw : splitAny(list, ", \t")) {
    const std::string entry = ToLower(raw);
    if (entry == "*") return true;
    auto [name, entry_port] = splitHostPort(entry);
    if (entry_port && *entry_port != port) continue;
    if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
      const auto network = netutil::ParseIP(name.substr(0, slash));
      auto bits = parsePort(name.substr(slash + 1));  // a number, like a port
      if (!network || !host_ip || !bits) continue;
      // An IPv4 prefix counts from the mapped form's first IPv4 bit.
      const bool v4 = name.find(':') == std::string_view::npos;
      if ((v4 && *bits > 32) || *bits > 128) continue;
      if (inRange(*host_ip, *network, v4 ? *bits + 96 : *bits)) return true;
      continue;
    }
    if (auto address = netutil::ParseIP(name)) {
      if (host_ip && *host_ip == *address) return true;
      continue;
    }
    if (name.starts_with("*.")) {
      name.remove_prefix(2);
    } else if (name.starts_with(".")) {
      name.remove_prefix(1);
    }
    if (name.empty()) continue;
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> FromSystemSettings(const platform::SystemProxySettings& settings,
                                                std::string_view scheme, std::string_view host,
                                                int port) {
  // Windows takes a proxy without a port to listen on port 80.
  constexpr int kSystemDefaultPort = 80;
  if (settings.ScriptChoice) {
    // The script's first choice; "DIRECT" (however spelt) or none is a direct connection.
    const auto entries = splitAny(*settings.ScriptChoice, ";");
    std::string_view first = entries.empty() ? std::string_view() : entries.front();
    if (ToLower(first).starts_with("proxy ")) first = TrimSpace(first.substr(6));
    if (first.empty() || ToLower(first) == "direct") return std::optional<Proxy>();
    auto proxy = ParseProxy(first,
                            fmt::format("the automatic configuration script {} of {}",
                                        netutil::RedactURL(settings.Script), settings.Origin),
                            kSystemDefaultPort);
    if (!proxy) return Fail(proxy.error());
    return std::optional<Proxy>(std::move(*proxy));
  }
  if (settings.Proxy.empty() || systemBypass(settings.Bypass, host, port))
    return std::optional<Proxy>();
  auto entry = systemEntry(settings.Proxy, scheme);
  if (!entry || entry->empty()) return std::optional<Proxy>();
  auto proxy = ParseProxy(*entry, settings.Origin, kSystemDefaultPort);
  if (!proxy) return Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace internal

Result<std::optional<Proxy>> ProxyFor(std::string_view url) {
  auto parsed = netutil::ParseURL(url);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https"))
    return std::optional<Proxy>();
  std::string host = ToLower(parsed->Hostname());
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || netutil::IsLoopbackHost(host)) return std::optional<Proxy>();
  const bool https = parsed->Scheme == "https";
  int port = https ? 443 : 80;
  if (auto given = parsePort(parsed->Port())) port = *given;

  // A CGI program gets each request header as HTTP_<NAME>: a request's
  // "Proxy:" header would arrive as HTTP_PROXY (and, where names are not
  // case-sensitive, as http_proxy too).
  std::optional<envSetting> setting;
  if (https) {
    setting = variable("https_proxy", "HTTPS_PROXY");
  } else if (!platform::GetEnv("REQUEST_METHOD")) {
    setting = variable("http_proxy", "HTTP_PROXY");
  }
  if (!setting) setting = variable("all_proxy", "ALL_PROXY");
  const auto no_proxy = variable("no_proxy", "NO_PROXY");
  if (no_proxy && internal::NoProxyMatches(no_proxy->Value, host, port))
    return std::optional<Proxy>();

  if (setting) {
    // libcurl's default port for a proxy named without one.
    constexpr int kDefaultPort = 1080;
    auto proxy = internal::ParseProxy(setting->Value, setting->Name, kDefaultPort);
    if (!proxy) return Fail(proxy.error());
    return std::optional<Proxy>(std::move(*proxy));
  }
  auto system = platform::SystemProxyFor(std::string(url));
  if (!system) return std::optional<Proxy>();
  return internal::FromSystemSettings(*system, parsed->Scheme, host, port);
}

}  // namespace vexa::http
