// Cryptographic primitives: a secure random source, SHA-256, HKDF-SHA-256,
// AES-256-GCM and base64.
//
// Byte strings travel as std::string (any byte values, not text). The
// interface names no library types: the primitives come from the operating
// system's provider behind shared/platform/crypto.h (OpenSSL libcrypto on
// POSIX, CNG on Windows); HKDF and the input checks are built here, the same
// on every system.
//
// Thread safety: every function is safe to call from any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::crypto {

inline constexpr size_t kSHA256Size = 32;
inline constexpr size_t kAESKeySize = 32;
inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// `n` bytes from the operating system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// The 32-byte SHA-256 digest of `data`.
Result<std::string> SHA256(std::string_view data);

// HMAC-SHA-256 (RFC 2104) of `data` under `key`.
Result<std::string> HMACSHA256(std::string_view key, std::string_view data);

// HKDF (RFC 5869) with SHA-256: `length` bytes of output keying material.
// An empty salt means a salt of zero bytes, as the RFC says.
Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length);

// AES-256-GCM encryption with a 32-byte key and a 12-byte nonce; the result is
// the ciphertext followed by the 16-byte tag. Fails on a wrong key or nonce size.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad);

// The inverse of AesGcmSeal. Fails when the key or nonce has the wrong size,
// the input is shorter than a tag, or the tag does not authenticate the
// ciphertext and `aad` under the key; no plaintext is returned then.
Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad);

// Standard base64 (RFC 4648 section 4) with padding.
std::string Base64Encode(std::string_view data);
// Strict decoding of standard padded base64: any character outside the
// alphabet (white space included), a wrong length, misplaced padding or
// non-zero bits in the final padded group fail.
Result<std::string> Base64Decode(std::string_view text);
// URL-safe base64 (RFC 4648 section 5) without padding.
std::string Base64URLEncodeNoPad(std::string_view data);

}  // namespace vexa::crypto
