#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "shared/crypto/crypto.h"
#include "shared/platform/crypto.h"

namespace vexa::platform {

using crypto::kAesKeySize;
using crypto::kGcmNonceSize;
using crypto::kGcmTagSize;
using crypto::kSha256Size;

namespace {

// The text of OpenSSL's most recent error, which also clears its queue so a
// stale entry never shows up under a later, unrelated failure.
Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{} failed: {}", what, buf);
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

bool FitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (!FitsInt(n) || RAND_bytes(U(out), static_cast<int>(n)) != 1)
    return Fail(OpenSslError("random source"));
  return out;
}

Result<std::string> Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), U(out), &len, EVP_sha256(), nullptr) != 1 ||
      len != kSha256Size) {
    return Fail(OpenSslError("SHA-256"));
  }
  return out;
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  if (!FitsInt(key.size())) return Fail(Errorf("HMAC key too large"));
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), U(out),
           &len) == nullptr ||
      len != kSha256Size) {
    return Fail(OpenSslError("HMAC-SHA-256"));
  }
  return out;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (!FitsInt(plaintext.size()) || !FitsInt(aad.size()))
    return Fail(Errorf("AES-GCM input too large"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSslError("AES-GCM"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1) {
    return Fail(OpenSslError("AES-GCM"));
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(OpenSslError("AES-GCM"));
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int produced = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), U(out), &len, U(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return Fail(OpenSslError("AES-GCM"));
    }
    produced = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), U(out) + produced, &len) != 1)
    return Fail(OpenSslError("AES-GCM"));
  produced += len;
  if (static_cast<size_t>(produced) != plaintext.size())
    return Fail(Errorf("AES-GCM produced {} bytes", produced));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          U(out) + produced) != 1) {
    return Fail(OpenSslError("AES-GCM"));
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (!FitsInt(sealed.size()) || !FitsInt(aad.size()))
    return Fail(Errorf("AES-GCM input too large"));
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSslError("AES-GCM"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1) {
    return Fail(OpenSslError("AES-GCM"));
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(OpenSslError("AES-GCM"));
  }
  std::string out(body.size(), '\0');
  int produced = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), U(out), &len, U(body), static_cast<int>(body.size())) != 1) {
      return Fail(OpenSslError("AES-GCM"));
    }
    produced = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), U(tag)) !=
      1) {
    return Fail(OpenSslError("AES-GCM"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), U(out) + produced, &len) != 1) {
    ERR_clear_error();
    // Nothing decrypted may leave this function when the tag does not match.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Errorf("AES-GCM authentication failed"));
  }
  return out;
}

}  // namespace vexa::platform
