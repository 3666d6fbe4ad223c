// The URL parser and query coding on any text; loopback decisions checked
// against the C library's own address parser (inet_pton).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "shared/netutil/url.h"

namespace {

bool referenceLoopback(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  std::string h(host);
  std::string lower = h;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace vexa::netutil;

  FUZZ_CHECK(IsLoopbackHost(in) == referenceLoopback(in));

  if (auto url = ParseURL(in)) {
    const std::string host = url->Hostname();
    const std::string port = url->Port();
    FUZZ_CHECK(IsLoopbackHost(host) == referenceLoopback(host));
    for (char c : port) FUZZ_CHECK(c >= '0' && c <= '9');
    for (char c : url->Scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (char c : url->Host + url->Path + url->RawQuery)
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }

  auto unescaped = QueryUnescape(QueryEscape(in));
  FUZZ_CHECK(unescaped && *unescaped == in);
  if (auto text = QueryUnescape(in)) {
    auto back = QueryUnescape(QueryEscape(*text));
    FUZZ_CHECK(back && *back == *text);
  }

  // A form made of the input's halves reads back through QueryValue.
  const std::string key(in.substr(0, in.size() / 2));
  const std::string value(in.substr(in.size() / 2));
  const std::string encoded = EncodeForm({{key, value}});
  auto key_back = QueryUnescape(encoded.substr(0, encoded.find('=')));
  FUZZ_CHECK(key_back && *key_back == key);
  if (key.find_first_of("&=") == std::string::npos && !key.empty()) {
    FUZZ_CHECK(QueryValue(encoded, QueryEscape(key)) == value || QueryValue(encoded, key) == value);
  }
  (void)QueryValue(in, "code");
  return 0;
}
