#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "shared/crypto/crypto.h"
#include "shared/platform/crypto.h"

namespace vexa::platform {

using crypto::kAESKeySize;
using crypto::kGCMNonceSize;
using crypto::kGCMTagSize;
using crypto::kSHA256Size;

namespace {

// The text of OpenSSL's most recent error, which also clears its queue so a
// stale entry never shows up under a later, unrelated failure.
Error openSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{} failed: {}", what, buf);
}

const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

bool fitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree>;

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (!fitsInt(n) || RAND_bytes(u(out), static_cast<int>(n)) != 1)
    return Fail(openSSLError("random source"));
  return out;
}

Result<std::string> SHA256(std::string_view data) {
  std::string out(kSHA256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), u(out), &len, EVP_sha256(), nullptr) != 1 ||
      len != kSHA256Size) {
    return Fail(openSSLError("SHA-256"));
  }
  return out;
}

Result<std::string> HMACSHA256(std::string_view key, std::string_view data) {
  if (!fitsInt(key.size())) return Fail(Errorf("HMAC key too large"));
  std::string out(kSHA256Size, '\0');
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u(data), data.size(), u(out),
           &len) == nullptr ||
      len != kSHA256Size) {
    return Fail(openSSLError("HMAC-SHA-256"));
  }
  return out;
}

Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (!fitsInt(plaintext.size()) || !fitsInt(aad.size()))
    return Fail(Errorf("AES-GCM input too large"));
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(openSSLError("AES-GCM"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1) {
    return Fail(openSSLError("AES-GCM"));
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(openSSLError("AES-GCM"));
  }
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  int produced = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), u(out), &len, u(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return Fail(openSSLError("AES-GCM"));
    }
    produced = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), u(out) + produced, &len) != 1)
    return Fail(openSSLError("AES-GCM"));
  produced += len;
  if (static_cast<size_t>(produced) != plaintext.size())
    return Fail(Errorf("AES-GCM produced {} bytes", produced));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize),
                          u(out) + produced) != 1) {
    return Fail(openSSLError("AES-GCM"));
  }
  return out;
}

Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (!fitsInt(sealed.size()) || !fitsInt(aad.size()))
    return Fail(Errorf("AES-GCM input too large"));
  std::string_view body = sealed.substr(0, sealed.size() - kGCMTagSize);
  std::string tag(sealed.substr(body.size()));
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(openSSLError("AES-GCM"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) != 1) {
    return Fail(openSSLError("AES-GCM"));
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(openSSLError("AES-GCM"));
  }
  std::string out(body.size(), '\0');
  int produced = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), u(out), &len, u(body), static_cast<int>(body.size())) != 1) {
      return Fail(openSSLError("AES-GCM"));
    }
    produced = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize), u(tag)) !=
      1) {
    return Fail(openSSLError("AES-GCM"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), u(out) + produced, &len) != 1) {
    ERR_clear_error();
    // Nothing decrypted may leave this function when the tag does not match.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Errorf("AES-GCM authentication failed"));
  }
  return out;
}

}  // namespace vexa::platform
