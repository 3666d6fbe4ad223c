// bcrypt.h needs the Windows types declared first.
#include "shared/platform/win32_windows.h"
// clang-format off
#include <bcrypt.h>
// clang-format on

#include <limits>

#include "shared/crypto/crypto.h"
#include "shared/platform/crypto.h"

namespace vexa::platform {

using crypto::kAESKeySize;
using crypto::kGCMNonceSize;
using crypto::kGCMTagSize;
using crypto::kSHA256Size;

namespace {

// CNG reports failures as NTSTATUS values; their numbers are all there is to show.
Error cngError(std::string_view what, NTSTATUS status) {
  return Errorf("{} failed: NTSTATUS 0x{:08x}", what, static_cast<unsigned long>(status));
}

bool ok(NTSTATUS status) { return status >= 0; }

PUCHAR u(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }
PUCHAR u(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }

bool fitsUlong(size_t n) { return n <= std::numeric_limits<ULONG>::max(); }

struct keyHandle {
  BCRYPT_KEY_HANDLE H = nullptr;
  ~keyHandle() {
    if (H != nullptr) ::BCryptDestroyKey(H);
  }
};

// The algorithm providers are opened once and shared: CNG allows their use
// from any number of threads at once.
struct algorithmProviders {
  BCRYPT_ALG_HANDLE SHA256 = nullptr, HMAC = nullptr, AESGCM = nullptr;
  NTSTATUS Status = 0;
  algorithmProviders() {
    Status = ::BCryptOpenAlgorithmProvider(&SHA256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (ok(Status))
      Status = ::BCryptOpenAlgorithmProvider(&HMAC, BCRYPT_SHA256_ALGORITHM, nullptr,
                                             BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (ok(Status))
      Status = ::BCryptOpenAlgorithmProvider(&AESGCM, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (ok(Status)) {
      Status =
          ::BCryptSetProperty(AESGCM, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    }
  }
};

Result<const algorithmProviders*> providers() {
  static const algorithmProviders p;
  if (!ok(p.Status)) return Fail(cngError("opening the CNG providers", p.Status));
  return &p;
}

// An AES key in GCM mode.
Result<void> gcmKey(std::string_view key, keyHandle& out) {
  auto p = providers();
  if (!p) return Fail(p.error());
  NTSTATUS st = ::BCryptGenerateSymmetricKey((*p)->AESGCM, &out.H, nullptr, 0, u(key),
                                             static_cast<ULONG>(key.size()), 0);
  if (!ok(st)) return Fail(cngError("AES-GCM key", st));
  return {};
}

// The parameters of one GCM call; `tag` is where the tag is written (seal)
// or read (open), kGCMTagSize bytes.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::string_view nonce, std::string_view aad,
                                              PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = u(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : u(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kGCMTagSize);
  return info;
}

Result<std::string> hmacSHA256(std::string_view key, std::string_view data) {
  if (!fitsUlong(key.size()) || !fitsUlong(data.size()))
    return Fail(Errorf("HMAC input too large"));
  auto p = providers();
  if (!p) return Fail(p.error());
  std::string out(kSHA256Size, '\0');
  NTSTATUS st =
      ::BCryptHash((*p)->HMAC, u(key), static_cast<ULONG>(key.size()), u(data),
                   static_cast<ULONG>(data.size()), u(out), static_cast<ULONG>(out.size()));
  if (!ok(st)) return Fail(cngError("HMAC-SHA-256", st));
  return out;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (!fitsUlong(n)) return Fail(Errorf("random source: {} bytes is too many", n));
  NTSTATUS st =
      ::BCryptGenRandom(nullptr, u(out), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!ok(st)) return Fail(cngError("random source", st));
  return out;
}

Result<std::string> SHA256(std::string_view data) {
  if (!fitsUlong(data.size())) return Fail(Errorf("SHA-256 input too large"));
  auto p = providers();
  if (!p) return Fail(p.error());
  std::string out(kSHA256Size, '\0');
  NTSTATUS st = ::BCryptHash((*p)->SHA256, nullptr, 0, u(data), static_cast<ULONG>(data.size()),
                             u(out), static_cast<ULONG>(out.size()));
  if (!ok(st)) return Fail(cngError("SHA-256", st));
  return out;
}

Result<std::string> HMACSHA256(std::string_view key, std::string_view data) {
  return hmacSHA256(key, data);
}

Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (!fitsUlong(plaintext.size()) || !fitsUlong(aad.size()))
    return Fail(Errorf("AES-GCM input too large"));
  keyHandle k;
  if (auto r = gcmKey(key, k); !r) return Fail(r.error());
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  auto info = gcmInfo(nonce, aad, u(out) + plaintext.size());
  ULONG produced = 0;
  NTSTATUS st = ::BCryptEncrypt(k.H, plaintext.empty() ? nullptr : u(plaintext),
                                static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                plaintext.empty() ? nullptr : u(out),
                                static_cast<ULONG>(plaintext.size()), &produced, 0);
  if (!ok(st)) return Fail(cngError("AES-GCM", st));
  if (produced != plaintext.size()) return Fail(Errorf("AES-GCM produced {} bytes", produced));
  return out;
}

Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (!fitsUlong(sealed.size()) || !fitsUlong(aad.size()))
    return Fail(Errorf("AES-GCM input too large"));
  std::string_view body = sealed.substr(0, sealed.size() - kGCMTagSize);
  std::string tag(sealed.substr(body.size()));
  keyHandle k;
  if (auto r = gcmKey(key, k); !r) return Fail(r.error());
  auto info = gcmInfo(nonce, aad, u(tag));
  std::string out(body.size(), '\0');
  ULONG produced = 0;
  NTSTATUS st = ::BCryptDecrypt(
      k.H, body.empty() ? nullptr : u(body), static_cast<ULONG>(body.size()), &info, nullptr, 0,
      body.empty() ? nullptr : u(out), static_cast<ULONG>(out.size()), &produced, 0);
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
