// The playbook decoders on any text: the endpoint's reply body, the header
// stripping of its content, and the cache file's envelope down to the
// decryption (which must refuse what it did not seal).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "mcp/internal/playbook/cache.h"
#include "mcp/internal/playbook/crypt.h"
#include "mcp/internal/playbook/playbook.h"
#include "shared/crypto/crypto.h"

namespace {

using namespace vexa::mcp::playbook;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void checkPayload(std::string_view in) {
  auto p = DecodePayload(in);
  if (!p) return;
  // What was read is what a reply of those two members reads as.
  nlohmann::json doc = {{"version", p->Version}, {"content", p->Content}};
  auto again = DecodePayload(doc.dump());
  FUZZ_CHECK(again && again->Version == p->Version && again->Content == p->Content);

  const std::string text = stripHeader(p->Content);
  FUZZ_CHECK(text.empty() || (!isSpace(text.front()) && !isSpace(text.back())));
  FUZZ_CHECK(text.size() <= p->Content.size());
  if (p->Content.find(kHeaderMarker) == std::string::npos) {
    FUZZ_CHECK(p->Content.find(text) != std::string::npos);
  }
}

void checkEnvelope(std::string_view in) {
  auto env = DecodeEnvelope(in);
  if (!env) return;
  auto nonce = vexa::crypto::Base64Decode(env->Nonce);
  auto ciphertext = vexa::crypto::Base64Decode(env->Ciphertext);
  if (!nonce || !ciphertext) return;
  MachineFacts facts;
  facts.Host = "fuzz-host";
  facts.Home = "/home/fuzz";
  facts.Uid = 1000;
  FUZZ_CHECK(!open(*nonce, *ciphertext, env->Version, facts));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkPayload(in);
  checkEnvelope(in);
  (void)stripHeader(in);
  return 0;
}
