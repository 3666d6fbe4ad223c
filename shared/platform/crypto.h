// The operating system's cryptographic provider, behind the crypto module:
// its random source, SHA-256, HMAC-SHA-256 and AES-256-GCM. OpenSSL's
// libcrypto on POSIX systems, CNG (bcrypt) on Windows.
//
// Callers check sizes first: the AES functions take a kAesKeySize key and a
// kGcmNonceSize nonce, and AesGcmOpen an input at least a tag long (see
// shared/crypto/crypto.h, which every other module uses instead of this).
//
// Thread safety: every function is safe to call from any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::platform {

Result<std::string> RandomBytes(size_t n);
Result<std::string> SHA256(std::string_view data);
Result<std::string> HMACSHA256(std::string_view key, std::string_view data);
// The ciphertext followed by the 16-byte tag.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad);
// Fails with "AES-GCM authentication failed" when the tag does not
// authenticate; no plaintext is returned then.
Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad);

}  // namespace vexa::platform
