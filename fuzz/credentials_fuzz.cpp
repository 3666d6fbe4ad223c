// The credentials file decoder on any text: it never throws out, and what it
// reads is written back by the encoder to a file that reads the same.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "shared/auth/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto creds = vexa::auth::DecodeCredentials(in);
  if (!creds) {
    FUZZ_CHECK(!creds.error().Message().empty());
    return 0;
  }
  const std::string text = vexa::auth::EncodeCredentials(*creds);
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  auto again = vexa::auth::DecodeCredentials(text);
  FUZZ_CHECK(again && *again == *creds);
  FUZZ_CHECK(vexa::auth::EncodeCredentials(*again) == text);
  return 0;
}
