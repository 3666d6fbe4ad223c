// The stored credentials: one small JSON file, credentials.json, in the
// configuration directory, written atomically with owner-only permissions.
//
// No locks: the file is only ever replaced by a rename in its own directory,
// so readers in any process see either the old or the new file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "shared/config/config.h"
#include "shared/core/error.h"

namespace vexa::auth {

struct Credentials {
  std::string Method;        // "api_key" or "oauth"; always written
  std::string APIKey;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresAt = 0;  // Unix seconds; 0 = unknown
  std::string APIURL;        // backend the credentials were issued for; "" = any
  std::string Account;
  std::string SavedAt;       // RFC 3339 UTC, set by every write

  bool operator==(const Credentials&) const = default;
};

// A credentials file is a few hundred bytes; one over this is not ours and is
// refused unread, like any other unreadable file.
inline constexpr std::uint64_t kMaxCredentialsBytes = 1 << 20;

// The stored record, or nullopt (missing, unreadable or invalid file; never fails).
std::optional<Credentials> ReadCredentials(const shared::config::Config& cfg);
// Writes `creds` (with a fresh SavedAt) in place of any earlier file.
Result<void> WriteCredentials(const shared::config::Config& cfg, Credentials creds);
// Removes the file: true when one was removed, false when there was none.
Result<bool> ClearCredentials(const shared::config::Config& cfg);

// The file's exact text for `creds` (two-blank indentation, final line feed).
std::string EncodeCredentials(const Credentials& creds);

}  // namespace vexa::auth
