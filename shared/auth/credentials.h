// The stored credentials: one small JSON file, credentials.json, in the
// configuration directory, written atomically with owner-only permissions.
//
// Readers take no lock: the file is only ever replaced by a rename in its own
// directory, so readers in any process see either the old or the new file.
// Writers hold LockCredentials, so that a refresh in one process (which reads,
// decides and writes under it) never overtakes a sign-in or sign-out in
// another, nor another refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/config/config.h"
#include "shared/core/error.h"
#include "shared/platform/filelock.h"
#include "shared/platform/files.h"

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
std::optional<Credentials> ReadCredentials(const vexa::config::Config& cfg);

// What a read saw of the file besides the record.
struct CredentialsFileState {
  bool Missing = false;       // no file at all: the signed-out state
  platform::FileStamp Stamp;  // the version read (exists false when none was)
};
// ReadCredentials, also telling a missing file from one that could not be used.
std::optional<Credentials> ReadCredentials(const vexa::config::Config& cfg,
                                           CredentialsFileState* state);

// Whether the credentials file may have changed since a read that saw
// `since` (CredentialsFileState::stamp): one look at the file's identity,
// size and modification time, without reading it, cheap enough for a server
// to ask about once a second. A file that cannot be looked at counts as changed.
bool CredentialsChanged(const vexa::config::Config& cfg, const platform::FileStamp& since);

// How long a process waits for another to finish with the credentials file:
// longer than a refresh's 30-second limit, so a refresh under way elsewhere is
// waited out rather than overtaken.
inline constexpr std::chrono::seconds kCredentialsLockWait{35};

// The lock file beside the credentials file: its path with ".lock" added.
std::filesystem::path CredentialsLockPath(const vexa::config::Config& cfg);

// Takes the lock on CredentialsLockPath, waiting at most `wait`. When it
// cannot be had (the wait ran out, or the lock file cannot be made) it logs
// why and returns a lock that holds nothing, and the caller goes on without
// it as if there were no other process.
platform::FileLock LockCredentials(const vexa::config::Config& cfg,
                                   std::chrono::milliseconds wait = kCredentialsLockWait);

// WriteCredentials for a caller that took LockCredentials: `lock` is what it
// returned. When it holds the lock, the temporary files of writers killed
// halfway (which may hold whole tokens or keys) are removed first.
Result<void> WriteCredentialsUnderLock(const vexa::config::Config& cfg, Credentials creds,
                                    const platform::FileLock& lock);
// Writes `creds` (with a fresh SavedAt) in place of any earlier file, under
// LockCredentials.
Result<void> WriteCredentials(const vexa::config::Config& cfg, Credentials creds);
// Removes the file, under LockCredentials: true when one was removed, false
// when there was none (then no lock is taken).
Result<bool> ClearCredentials(const vexa::config::Config& cfg);

// Decodes the file's text: a JSON object (or null, for an empty record) whose
// members have the types written; any other text is an error.
Result<Credentials> DecodeCredentials(std::string_view text);

// The file's exact text for `creds` (two-blank indentation, final line feed).
std::string EncodeCredentials(const Credentials& creds);

}  // namespace vexa::auth
