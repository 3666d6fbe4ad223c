// The encrypted playbook cache file ("playbook.enc" in the configuration
// directory): one indented JSON envelope holding the format number, the
// playbook version in plain text, the nonce and the ciphertext in base64, and
// the time it was saved.
//
// Reading never fails outward: a file that is not JSON, of another format,
// not base64 or not decryptable here is deleted and reads as no cache; only a
// file that cannot be read at all is left alone (with a warning). Writing
// replaces the file by rename, so readers never see a half-written cache.
//
// Thread safety: no shared state; concurrent writers (two servers starting at
// once) each write their own temporary file and the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/internal/playbook/crypt.h"
#include "shared/core/error.h"

namespace vexa::mcp::playbook {

inline constexpr std::int64_t kCacheFormat = 1;
// The largest playbook (1 MiB) takes about 1.4 MiB in the envelope; a file
// well over that is not one we wrote and is refused unread.
inline constexpr std::uint64_t kMaxCacheBytes = 4 << 20;

struct envelope {
  std::int64_t Format = 0;
  std::string Version;
  std::string Nonce;       // standard base64 of the 12-byte nonce
  std::string Ciphertext;  // standard base64 of the ciphertext and its tag
  std::string SavedAt;     // RFC 3339 UTC, whole seconds; never read back
};

struct CachedPlaybook {
  std::string Version;
  std::string Content;
};

// Encrypts `content` (with `version` as associated data) and replaces the file.
Result<void> writeCache(const std::filesystem::path& path, std::string_view version,
                        std::string_view content,
                        const MachineFacts& facts = MachineFacts::Current());

// The cached version and text, or two empty texts when there is no usable cache.
CachedPlaybook readCache(const std::filesystem::path& path,
                         const MachineFacts& facts = MachineFacts::Current());

// The version of a usable envelope without decrypting it, or the empty text.
std::string cachedVersion(const std::filesystem::path& path);

// The envelope in a file's text, or nullopt when it is not JSON or a member
// has the wrong type (the literal null gives an empty envelope).
std::optional<envelope> DecodeEnvelope(std::string_view text);

// The envelope when the file exists, is JSON and is of our format.
std::optional<envelope> readEnvelope(const std::filesystem::path& path);

// Removes an unusable cache file.
void discard(const std::filesystem::path& path);

}  // namespace vexa::mcp::playbook
