// URL parsing, query and form encoding, and IP address tests.
//
// Thread safety: pure functions and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/core/error.h"

namespace vexa::netutil {

struct URL {
  std::string Scheme;  // lower case
  std::string Host;    // as written, with the brackets of an IPv6 literal and the port
  std::string Path;
  std::string RawQuery;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port as written, or "".
  std::string Port() const;
};

// Parses an absolute or relative URL reference. Fails on malformed input
// (control characters, bad escapes, a bad port, an unclosed IPv6 bracket).
Result<URL> ParseURL(std::string_view text);

// `url` as shown to people, in messages and logs: without the user
// information before "@" in its authority ("https://user:secret@host/x" shows
// as "https://host/x"), which may hold a password. Text without an authority
// is returned unchanged.
std::string RedactURL(std::string_view url);

// True for "localhost" in any case and for loopback IP addresses
// (127.0.0.0/8, ::1, and IPv4-mapped 127.x).
bool IsLoopbackHost(std::string_view host);

// The address an IP literal (without brackets) stands for, an IPv4 address in
// its IPv4-mapped IPv6 form (::ffff:a.b.c.d); nullopt for anything else.
std::optional<std::array<std::uint8_t, 16>> ParseIP(std::string_view host);

// Percent-encoding as in a URL query (blank as "+").
std::string QueryEscape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

using Form = std::vector<std::pair<std::string, std::string>>;
// "k=v&k2=v2" with the pairs sorted by key (byte order), values escaped.
std::string EncodeForm(Form form);
// The first value of `key` in a raw query, or "" when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace vexa::netutil
