#include "shared/crypto/crypto.h"

#include <algorithm>

#include "shared/platform/crypto.h"

namespace vexa::crypto {

namespace {

Result<void> checkGCMInputs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAESKeySize)
    return Fail(Errorf("AES-256-GCM key must be {} bytes, not {}", kAESKeySize, key.size()));
  if (nonce.size() != kGCMNonceSize) {
    return Fail(Errorf("AES-GCM nonce must be {} bytes, not {}", kGCMNonceSize, nonce.size()));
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

Result<std::string> SHA256(std::string_view data) { return platform::SHA256(data); }

Result<std::string> HMACSHA256(std::string_view key, std::string_view data) {
  return platform::HMACSHA256(key, data);
}

// RFC 5869: extract a pseudorandom key with HMAC(salt, ikm), then expand it
// block by block, T(i) = HMAC(PRK, T(i-1) | info | i).
Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  if (length > 255 * kSHA256Size) return Fail(Errorf("HKDF: {} bytes is too long", length));
  std::string out;
  if (length == 0) return out;
  // An empty salt stands for HashLen zero bytes.
  std::string zero_salt(kSHA256Size, '\0');
  auto prk = HMACSHA256(salt.empty() ? std::string_view(zero_salt) : salt, ikm);
  if (!prk) return Fail(prk.error());
  std::string block;
  for (unsigned counter = 1; out.size() < length; ++counter) {
    std::string input = block;
    input.append(info);
    input.push_back(static_cast<char>(counter));
    auto next = HMACSHA256(*prk, input);
    if (!next) return Fail(next.error());
    block = std::move(*next);
    out.append(block, 0, std::min(block.size(), length - out.size()));
  }
  wipe(*prk);
  wipe(block);
  return out;
}

Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (auto r = checkGCMInputs(key, nonce); !r) return Fail(r.error());
  return platform::AESGCMSeal(key, nonce, plaintext, aad);
}

Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (auto r = checkGCMInputs(key, nonce); !r) return Fail(r.error());
  if (sealed.size() < kGCMTagSize) return Fail(Errorf("AES-GCM input shorter than its tag"));
  return platform::AESGCMOpen(key, nonce, sealed, aad);
}

}  // namespace vexa::crypto
