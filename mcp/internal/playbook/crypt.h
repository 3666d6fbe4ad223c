// Encryption of the playbook cache with a key bound to this computer and user.
//
// The key is HKDF-SHA-256 over a built-in input key (two tables of the build
// combined at run time), salted with a digest of the host name, the home
// directory and the numeric user id, so a cache file copied to another
// computer or account cannot be decrypted there. It is derived afresh for
// every seal and open and never stored. This binds the file to the machine;
// it does not protect it from the user who owns it.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::mcp::playbook {

// The facts the machine salt is made of. Current() reads them from the
// platform; tests pass their own to play another computer or user.
struct MachineFacts {
  std::optional<std::string> Host;  // platform::MachineName(); nullopt when unknown
  std::optional<std::string> Home;  // nullopt when the home directory is unknown
  std::int64_t Uid = -1;            // -1 where the platform has no numeric ids

  static MachineFacts Current();
};

// The cipher's output for one seal: a fresh 12-byte nonce, and the encrypted
// text followed by its 16-byte tag.
struct Sealed {
  std::string Nonce;
  std::string Ciphertext;
};

// AES-256-GCM under a freshly derived key.
class AEAD {
 public:
  explicit AEAD(std::string key) : key_(std::move(key)) {}
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext,
                           std::string_view aad) const;
  Result<std::string> Open(std::string_view nonce, std::string_view ciphertext,
                           std::string_view aad) const;

 private:
  std::string key_;
};

// The 32-byte SHA-256 digest of the "length:value" records of the host name,
// the home directory and the user id, with placeholders for unknown facts.
Result<std::string> machineSalt(const MachineFacts& facts);
Result<std::string> deriveKey(const MachineFacts& facts);
Result<AEAD> aead(const MachineFacts& facts);

// Encrypts `plaintext` with `aad` as associated data under a fresh nonce.
Result<Sealed> seal(std::string_view plaintext, std::string_view aad,
                    const MachineFacts& facts = MachineFacts::Current());
// Decrypts; any failure (wrong nonce size, wrong key, edited data or
// associated data) is "the cached playbook could not be decrypted".
Result<std::string> open(std::string_view nonce, std::string_view ciphertext, std::string_view aad,
                         const MachineFacts& facts = MachineFacts::Current());

}  // namespace vexa::mcp::playbook
