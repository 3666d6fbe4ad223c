#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "shared/crypto/crypto.h"

namespace vexa::crypto {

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

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

Result<void> CheckGcmInputs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize)
    return Fail(Errorf("AES-256-GCM key must be {} bytes, not {}", kAesKeySize, key.size()));
  if (nonce.size() != kGcmNonceSize) {
    return Fail(Errorf("AES-GCM nonce must be {} bytes, not {}", kGcmNonceSize, nonce.size()));
  }
  return {};
}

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
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), U(out), &len) ==
          nullptr ||
      len != kSha256Size) {
    return Fail(OpenSslError("HMAC-SHA-256"));
  }
  return out;
}

Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(OpenSslError("HKDF"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(OpenSslError("HKDF"));
  // OpenSSL's parameter array wants non-const pointers although it only reads them.
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t k = 0;
  params[k++] = OSSL_PARAM_construct_utf8_string("digest", digest, 0);
  params[k++] = OSSL_PARAM_construct_octet_string("key", const_cast<char*>(ikm.data()), ikm.size());
  // An absent salt is the RFC's zero-length salt (HashLen zero bytes internally).
  if (!salt.empty()) {
    params[k++] =
        OSSL_PARAM_construct_octet_string("salt", const_cast<char*>(salt.data()), salt.size());
  }
  params[k++] =
      OSSL_PARAM_construct_octet_string("info", const_cast<char*>(info.data()), info.size());
  params[k] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (length == 0) return out;
  if (EVP_KDF_derive(ctx.get(), U(out), length, params) != 1) return Fail(OpenSslError("HKDF"));
  return out;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (auto r = CheckGcmInputs(key, nonce); !r) return Fail(r.error());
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
  if (auto r = CheckGcmInputs(key, nonce); !r) return Fail(r.error());
  if (sealed.size() < kGcmTagSize) return Fail(Errorf("AES-GCM input shorter than its tag"));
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

}  // namespace vexa::crypto
