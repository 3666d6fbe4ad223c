#include "shared/crypto/crypto.h"

#include <algorithm>

#include "shared/platform/crypto.h"

namespace vexa::crypto {

namespace {

Result<void> checkGcmInputs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize)
    return Fail(Errorf("AES-256-GCM key must be {} bytes, not {}", kAesKeySize, key.size()));
  if (nonce.size() != kGcmNonceSize) {
    return Fail(Errorf("AES-GCM nonce must be {} bytes, not {}", kGcmNonceSize, nonce.size()));
  }
  return {};
}

// Writes through a volatile pointer so the compiler cannot drop the stores to
// memory that is freed right after.
void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) { return platform::RandomBytes(n); }

Result<std::string> Sha256(std::string_view data) { return platform::Sha256(data); }

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  return platform::HmacSha256(key, data);
}

// RFC 5869: extract a pseudorandom key with HMAC(salt, ikm), then expand it
// block by block, T(i) = HMAC(PRK, T(i-1) | info | i).
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  if (length > 255 * kSha256Size) return Fail(Errorf("HKDF: {} bytes is too long", length));
  std::string out;
  if (length == 0) return out;
  // An empty salt stands for HashLen zero bytes.
  std::string zero_salt(kSha256Size, '\0');
  auto prk = HmacSha256(salt.empty() ? std::string_view(zero_salt) : salt, ikm);
  if (!prk) return Fail(prk.error());
  std::string block;
  for (unsigned counter = 1; out.size() < length; ++counter) {
    std::string input = block;
    input.append(info);
    input.push_back(static_cast<char>(counter));
    auto next = HmacSha256(*prk, input);
    if (!next) return Fail(next.error());
    block = std::move(*next);
    out.append(block, 0, std::min(block.size(), length - out.size()));
  }
  wipe(*prk);
  wipe(block);
  return out;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (auto r = checkGcmInputs(key, nonce); !r) return Fail(r.error());
  return platform::AesGcmSeal(key, nonce, plaintext, aad);
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (auto r = checkGcmInputs(key, nonce); !r) return Fail(r.error());
  if (sealed.size() < kGcmTagSize) return Fail(Errorf("AES-GCM input shorter than its tag"));
  return platform::AesGcmOpen(key, nonce, sealed, aad);
}

}  // namespace vexa::crypto
