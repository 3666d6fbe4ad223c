#include "shared/netutil/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "shared/core/strings.h"

namespace vexa::netutil {

namespace {

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
        return false;
      i += 2;
    }
  }
  return true;
}

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;
  size_t n = 0;  // bytes filled
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (n < 16) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && HexDigitValue(s[i]) >= 0 && i - start < 4)
      v = v * 16 + HexDigitValue(s[i++]);
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {  // embedded IPv4 tail
      if (n > 12) return std::nullopt;
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<long>(n));
      n += 4;
      i = s.size();
      break;
    }
    if (i < s.size() && HexDigitValue(s[i]) >= 0) return std::nullopt;
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    size_t tail = n - static_cast<size_t>(ellipsis);
    std::array<uint8_t, 16> moved{};
    std::copy(out.begin(), out.begin() + ellipsis, moved.begin());
    std::copy(out.begin() + ellipsis, out.begin() + static_cast<long>(n), moved.begin() + static_cast<long>(16 - tail));
    out = moved;
  } else if (ellipsis >= 0) {
    return std::nullopt;
  }
  return out;
}

Error invalidURL(std::string_view text, std::string_view why) {
  return Errorf("parse {}: {}", Quote(text), why);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  auto colon = h.find(':', from);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail(invalidURL(text, "invalid control character in URL"));
  }
  URL url;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter, then letters, digits, "+", "-", "."; ended by ":".
  size_t i = 0;
  if (!rest.empty() && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.'))
      ++i;
    if (i < rest.size() && rest[i] == ':') {
      url.Scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return Fail(invalidURL(text, "missing protocol scheme"));
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!url.Scheme.empty() && (rest.empty() || rest[0] != '/')) {
    // Opaque form such as "localhost:3080": no host part.
    url.Path = std::string(rest);
    return url;
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Fail(invalidURL(text, "missing ']' in host"));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Fail(invalidURL(text, "invalid port after host"));
        port = after.substr(1);
      }
    } else {
      auto colon = authority.find(':');
      if (colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
        if (port.find(':') != std::string_view::npos) return Fail(invalidURL(text, "invalid port"));
      }
      std::string_view name = authority.substr(0, colon);
      for (char c : name) {
        if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
            c == '^' || c == '`')
          return Fail(invalidURL(text, fmt::format("invalid character {} in host name", Quote(std::string(1, c)))));
      }
      if (!validEscapes(name)) return Fail(invalidURL(text, "invalid URL escape"));
    }
    for (char c : port) {
      if (c < '0' || c > '9') return Fail(invalidURL(text, fmt::format("invalid port {} after host", Quote(port))));
    }
    url.Host = std::string(authority);
  }
  if (!validEscapes(rest)) return Fail(invalidURL(text, "invalid URL escape"));
  url.Path = std::string(rest);
  return url;
}

std::string RedactURL(std::string_view url) {
  // The authority follows "//" right after the scheme (or at the start).
  size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  if (slashes > 0) {
    std::string_view scheme = url.substr(0, slashes);
    if (scheme.back() != ':') return std::string(url);
    for (char c : scheme.substr(0, scheme.size() - 1)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return std::string(url);
      }
    }
  }
  size_t start = slashes + 2;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (ToLower(host) == "localhost") return true;
  if (auto v4 = parseIPv4(host)) return (*v4)[0] == 127;
  if (auto v6 = parseIPv6(host)) {
    const auto& a = *v6;
    bool zero10 = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; });
    if (zero10 && a[10] == 0xff && a[11] == 0xff) return a[12] == 127;
    bool zero15 = std::all_of(a.begin(), a.begin() + 15, [](uint8_t b) { return b == 0; });
    return zero15 && a[15] == 1;
  }
  return false;
}

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view host) {
  if (auto v4 = parseIPv4(host)) {
    std::array<uint8_t, 16> out{};
    out[10] = 0xff;
    out[11] = 0xff;
    std::copy(v4->begin(), v4->end(), out.begin() + 12);
    return out;
  }
  return parseIPv6(host);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
        return std::nullopt;
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string EncodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = QueryUnescape(pair.substr(eq + 1));
    if (!v) continue;
    return *v;
  }
  return "";
}

}  // namespace vexa::netutil
