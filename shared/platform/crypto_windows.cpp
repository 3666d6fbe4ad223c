// bcrypt.h needs the Windows types declared first.
#include "shared/platform/win32_windows.h"
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <limits>

#include "shared/crypto/crypto.h"
#include "shared/platform/crypto.h"

namespace vexa::platform {

using crypto::kAesKeySize;
using crypto::kGcmNonceSize;
using crypto::kGcmTagSize;
using crypto::kSha256Size;

namespace {

// CNG reports failures as NTSTATUS values; their numbers are all there is to show.
Error cngError(std::string_view what, NTSTATUS status) {
  return Errorf("{} failed: NTSTATUS 0x{:08x}", what, static_cast<unsigned long>(status));
}

bool ok(NTSTATUS status) { return status >= 0; }

PUCHAR U(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }
PUCHAR U(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }

bool fitsUlong(size_t n) { return n <= std::numeric_limits<ULONG>::max(); }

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
  Providers() {
    status = ::BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (ok(status))
      status = ::BCryptOpenAlgorithmProvider(&hmac, BCRYPT_SHA256_ALGORITHM, nullptr,
                                             BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (ok(status))
      status = ::BCryptOpenAlgorithmProvider(&aes_gcm, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (ok(status)) {
      status =
          ::BCryptSetProperty(aes_gcm, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    }
  }
};

Result<const Providers*> providers() {
  static const Providers p;
  if (!ok(p.status)) return Fail(cngError("opening the CNG providers", p.status));
  return &p;
}

// An AES key in GCM mode.
Result<void> gcmKey(std::string_view key, KeyHandle& out) {
  auto p = providers();
  if (!p) return Fail(p.error());
  NTSTATUS st = ::BCryptGenerateSymmetricKey((*p)->aes_gcm, &out.h, nullptr, 0, U(key),
                                             static_cast<ULONG>(key.size()), 0);
  if (!ok(st)) return Fail(cngError("AES-GCM key", st));
  return {};
}

// The parameters of one GCM call; `tag` is where the tag is written (seal)
// or read (open), kGcmTagSize bytes.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::string_view nonce, std::string_view aad,
                                              PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = U(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : U(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kGcmTagSize);
  return info;
}

Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  if (!fitsUlong(key.size()) || !fitsUlong(data.size()))
    return Fail(Errorf("HMAC input too large"));
  auto p = providers();
  if (!p) return Fail(p.error());
  std::string out(kSha256Size, '\0');
  NTSTATUS st =
      ::BCryptHash((*p)->hmac, U(key), static_cast<ULONG>(key.size()), U(data),
                   static_cast<ULONG>(data.size()), U(out), static_cast<ULONG>(out.size()));
  if (!ok(st)) return Fail(cngError("HMAC-SHA-256", st));
  return out;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (!fitsUlong(n)) return Fail(Errorf("random source: {} bytes is too many", n));
  NTSTATUS st =
      ::BCryptGenRandom(nullptr, U(out), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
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

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  return hmacSha256(key, data);
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (!fitsUlong(plaintext.size()) || !fitsUlong(aad.size()))
    return Fail(Errorf("AES-GCM input too large"));
  KeyHandle k;
  if (auto r = gcmKey(key, k); !r) return Fail(r.error());
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto info = gcmInfo(nonce, aad, U(out) + plaintext.size());
  ULONG produced = 0;
  NTSTATUS st = ::BCryptEncrypt(k.h, plaintext.empty() ? nullptr : U(plaintext),
                                static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                plaintext.empty() ? nullptr : U(out),
                                static_cast<ULONG>(plaintext.size()), &produced, 0);
  if (!ok(st)) return Fail(cngError("AES-GCM", st));
  if (produced != plaintext.size()) return Fail(Errorf("AES-GCM produced {} bytes", produced));
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (!fitsUlong(sealed.size()) || !fitsUlong(aad.size()))
    return Fail(Errorf("AES-GCM input too large"));
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  KeyHandle k;
  if (auto r = gcmKey(key, k); !r) return Fail(r.error());
  auto info = gcmInfo(nonce, aad, U(tag));
  std::string out(body.size(), '\0');
  ULONG produced = 0;
  NTSTATUS st = ::BCryptDecrypt(
      k.h, body.empty() ? nullptr : U(body), static_cast<ULONG>(body.size()), &info, nullptr, 0,
      body.empty() ? nullptr : U(out), static_cast<ULONG>(out.size()), &produced, 0);
  if (!ok(st)) {
    // Nothing decrypted may leave this function when the tag does not match.
    ::SecureZeroMemory(out.data(), out.size());
    if (st == static_cast<NTSTATUS>(0xC000A002L))
      return Fail(Errorf("AES-GCM authentication failed"));
    return Fail(cngError("AES-GCM", st));
  }
  return out;
}

}  // namespace vexa::platform
