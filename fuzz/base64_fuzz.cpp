// Base64 on any bytes: encoding round-trips, strict decoding accepts exactly
// the canonical encodings, and the URL-safe form is the standard one with
// its two letters swapped and no padding.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "shared/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace vexa::crypto;

  const std::string encoded = Base64Encode(in);
  FUZZ_CHECK(encoded.size() == (in.size() + 2) / 3 * 4);
  auto decoded = Base64Decode(encoded);
  FUZZ_CHECK(decoded && *decoded == in);

  // Strict: whatever decodes is the one canonical encoding of its bytes.
  if (auto bytes = Base64Decode(in)) FUZZ_CHECK(Base64Encode(*bytes) == in);

  std::string url = encoded;
  while (!url.empty() && url.back() == '=') url.pop_back();
  for (char& c : url) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  FUZZ_CHECK(Base64URLEncodeNoPad(in) == url);
  return 0;
}
