/*
 * Provides random bytes, SHA-256, HMAC, HKDF and AES-GCM through the Windows CNG API. Sizes are
 * checked before they are narrowed to the 32-bit lengths CNG takes. Hashing and encryption then
 * use algorithm handles shared through providers(), while random bytes come straight from the
 * system generator. HKDF is built from repeated HMAC calls, and sealing and opening agree on one
 * layout, the ciphertext followed by its tag. Failures come back as Result errors.
 */
#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "shared/crypto/crypto.h"

namespace vexa::crypto {

namespace {

// CNG reports failures as NTSTATUS values; their numbers are all there is to show.
Error cngError(std::string_view what, NTSTATUS status) {
  return Errorf("{} failed: NTSTATUS 0x{:08x}", what, static_cast<unsigned long>(status));
}

// NTSTATUS is signed and its error codes have the top bit set, so the sign test accepts
// informational codes as well as zero.
bool ok(NTSTATUS status) { return status >= 0; }

// CNG declares even its input buffers as non-const, so this overload drops const. Use it only for
// buffers CNG reads; output goes through the std::string overload.
PUCHAR U(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }
PUCHAR U(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }

// ULONG has 32 bits while size_t has 64 in a 64-bit build: without this check a length of
// 4294967296 would be cast to 0.
bool fitsUlong(size_t n) { return n <= std::numeric_limits<ULONG>::max(); }

Result<void> checkGcmInputs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize)
    return Fail(Errorf("AES-256-GCM key must be {} bytes, not {}", kAesKeySize, key.size()));
  if (nonce.size() != kGcmNonceSize) {
    return Fail(Errorf("AES-GCM nonce must be {} bytes, not {}", kGcmNonceSize, nonce.size()));
  }
  return {};
}

struct KeyHandle {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~KeyHandle() {
    if (h != nullptr) ::BCryptDestroyKey(h);
  }
};

// The algorithm providers are opened once and shared: CNG allows their use
// from any number of threads at once.
struct Providers {
  BCRYPT_ALG_HANDLE sha256 = nullptr, hmac = nullptr, aes_gcm = nullptr;
  NTSTATUS status = 0;
  // Each step runs only if the one before it succeeded, so status ends up holding the first
  // failure. GCM mode is set on the provider before it is shared, and keys made from it inherit
  // that mode.
  Providers() {
    status = ::BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (ok(status))
      status = ::BCryptOpenAlgorithmProvider(&hmac, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (ok(status)) status = ::BCryptOpenAlgorithmProvider(&aes_gcm, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (ok(status)) {
      status = ::BCryptSetProperty(aes_gcm, BCRYPT_CHAINING_MODE,
                                   reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                   sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    }
  }
};

// The static is built on the first call, and C++ makes other threads wait for it meanwhile. A
// failed opening is not retried: the stored status gives later calls the same error.
Result<const Providers*> providers() {
  static const Providers p;
  if (!ok(p.status)) return Fail(cngError("opening the CNG providers", p.status));
  return &p;
}

// An AES key in GCM mode.
Result<void> gcmKey(std::string_view key, KeyHandle& out) {
  auto p = providers();
  if (!p) return Fail(p.error());
  // The handle in `out` is overwritten, so it must arrive empty. The null buffer with size 0
  // leaves CNG to allocate the key object itself.
  NTSTATUS st = ::BCryptGenerateSymmetricKey((*p)->aes_gcm, &out.h, nullptr, 0, U(key),
                                             static_cast<ULONG>(key.size()), 0);
  if (!ok(st)) return Fail(cngError("AES-GCM key", st));
  return {};
}

Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  if (!fitsUlong(key.size()) || !fitsUlong(data.size())) return Fail(Errorf("HMAC input too large"));
  auto p = providers();
  if (!p) return Fail(p.error());
  std::string out(kSha256Size, '\0');
  NTSTATUS st = ::BCryptHash((*p)->hmac, U(key), static_cast<ULONG>(key.size()), U(data),
                             static_cast<ULONG>(data.size()), U(out), static_cast<ULONG>(out.size()));
  if (!ok(st)) return Fail(cngError("HMAC-SHA-256", st));
  return out;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (!fitsUlong(n)) return Fail(Errorf("random source: {} bytes is too many", n));
  NTSTATUS st = ::BCryptGenRandom(nullptr, U(out), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!ok(st)) return Fail(cngError("random source", st));
  return out;
}

Result<std::string> Sha256(std::string_view data) {
  if (!fitsUlong(data.size())) return Fail(Errorf("SHA-256 input too large"));
  auto p = providers();
  if (!p) return Fail(p.error());
  std::string out(kSha256Size, '\0');
  NTSTATUS st = ::BCryptHash((*p)->sha256, nullptr, 0, U(data), static_cast<ULONG>(data.size()),
                             U(out), static_cast<ULONG>(out.size()));
  if (!ok(st)) return Fail(cngError("SHA-256", st));
  return out;
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) { return hmacSha256(key, data); }

// RFC 5869: extract a pseudorandom key with HMAC(salt, ikm), then expand it
// block by block, T(i) = HMAC(PRK, T(i-1) | info | i).
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  // The block counter is a single byte starting at 1, so at most 255 digests of 32 bytes, 8160
  // bytes, can be derived.
  if (length > 255 * kSha256Size) return Fail(Errorf("HKDF: {} bytes is too long", length));
  std::string out;
  if (length == 0) return out;
  // An empty salt stands for HashLen zero bytes.
  std::string zero_salt(kSha256Size, '\0');
  auto prk = hmacSha256(salt.empty() ? std::string_view(zero_salt) : salt, ikm);
  if (!prk) return Fail(prk.error());
  std::string block;
  // The first round runs with an empty block, since T(0) is empty. For a length of 42 it appends
  // 32 bytes, the second round appends 10, and the loop ends.
  for (unsigned counter = 1; out.size() < length; ++counter) {
    std::string input = block;
    input.append(info);
    input.push_back(static_cast<char>(counter));
    auto next = hmacSha256(*prk, input);
    if (!next) return Fail(next.error());
    block = std::move(*next);
    out.append(block, 0, std::min(block.size(), length - out.size()));
  }
  ::SecureZeroMemory(prk->data(), prk->size());
  return out;
}

// The nonce is not part of the result, so the caller must keep it for AesGcmOpen. It must not be
// used twice under one key, or GCM loses both secrecy and authentication.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  if (auto r = checkGcmInputs(key, nonce); !r) return Fail(r.error());
  if (!fitsUlong(plaintext.size()) || !fitsUlong(aad.size())) return Fail(Errorf("AES-GCM input too large"));
  KeyHandle k;
  if (auto r = gcmKey(key, k); !r) return Fail(r.error());
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = U(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : U(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  // CNG writes the tag right behind the ciphertext: with 5 bytes of plaintext, the ciphertext
  // fills offsets 0 to 4 and the tag starts at 5.
  info.pbTag = U(out) + plaintext.size();
  info.cbTag = static_cast<ULONG>(kGcmTagSize);
  ULONG produced = 0;
  NTSTATUS st = ::BCryptEncrypt(k.h, plaintext.empty() ? nullptr : U(plaintext),
                                static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                plaintext.empty() ? nullptr : U(out), static_cast<ULONG>(plaintext.size()),
                                &produced, 0);
  if (!ok(st)) return Fail(cngError("AES-GCM", st));
  if (produced != plaintext.size()) return Fail(Errorf("AES-GCM produced {} bytes", produced));
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  if (auto r = checkGcmInputs(key, nonce); !r) return Fail(r.error());
  // This must come before the subtraction below, where a shorter input would wrap the unsigned
  // size around. An input of exactly the tag's size is valid and stands for an empty plaintext.
  if (sealed.size() < kGcmTagSize) return Fail(Errorf("AES-GCM input shorter than its tag"));
  if (!fitsUlong(sealed.size()) || !fitsUlong(aad.size())) return Fail(Errorf("AES-GCM input too large"));
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  KeyHandle k;
  if (auto r = gcmKey(key, k); !r) return Fail(r.error());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = U(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : U(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = U(tag);
  info.cbTag = static_cast<ULONG>(tag.size());
  std::string out(body.size(), '\0');
  ULONG produced = 0;
  // CNG recomputes the tag over body and aad and compares it with info.pbTag, so aad must equal
  // what was given when sealing.
  NTSTATUS st = ::BCryptDecrypt(k.h, body.empty() ? nullptr : U(body), static_cast<ULONG>(body.size()), &info,
                                nullptr, 0, body.empty() ? nullptr : U(out), static_cast<ULONG>(out.size()),
                                &produced, 0);
  if (!ok(st)) {
    // Nothing decrypted may leave this function when the tag does not match.
    ::SecureZeroMemory(out.data(), out.size());
    // A wrong key, nonce or aad and altered data all end here and cannot be told apart.
    if (st == static_cast<NTSTATUS>(0xC000A002L)) return Fail(Errorf("AES-GCM authentication failed"));
    return Fail(cngError("AES-GCM", st));
  }
  return out;
}

}  // namespace vexa::crypto
