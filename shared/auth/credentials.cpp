#include "shared/auth/credentials.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "shared/auth/json_error.h"
#include "shared/core/rfc3339.h"
#include "shared/core/strings.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"
#include "shared/platform/files.h"

namespace vexa::auth {

namespace {

using ordered_json = nlohmann::ordered_json;

// The record is one flat object; a file nested deeper than this is not ours.
// The top-level value is level 0.
constexpr int kMaxNesting = 16;

// WriteFileAtomic's temporary files beside the credentials file.
constexpr std::string_view kTempPrefix = ".credentials-";
constexpr std::string_view kTempSuffix = ".json";

}  // namespace

Result<Credentials> DecodeCredentials(std::string_view text) {
  // Strict on types like the rest of the system's JSON: a member of the wrong
  // type makes the whole file invalid rather than silently half-read. A null
  // member counts as absent. The messages name the member, never its value,
  // which may be a secret typed into the wrong place.
  json::DecodeOptions options;
  options.MaxDepth = kMaxNesting + 1;
  options.RejectInvalidUTF8 = true;
  options.WholeDocument = true;
  Credentials creds;
  auto decoded = json::DecodeObject(
      text,
      {json::StringField("method", &creds.Method), json::StringField("apiKey", &creds.APIKey),
       json::StringField("accessToken", &creds.AccessToken),
       json::StringField("refreshToken", &creds.RefreshToken),
       json::Int64Field("expiresAt", &creds.ExpiresAt), json::StringField("apiUrl", &creds.APIURL),
       json::StringField("account", &creds.Account), json::StringField("savedAt", &creds.SavedAt)},
      options);
  if (!decoded) return Fail(Error::New(DecodeErrorText(decoded.error(), text, kMaxNesting)));
  return creds;
}

std::string EncodeCredentials(const Credentials& creds) {
  ordered_json doc = ordered_json::object();
  doc["method"] = creds.Method;
  auto put = [&doc](const char* key, const std::string& value) {
    if (!value.empty()) doc[key] = value;
  };
  put("apiKey", creds.APIKey);
  put("accessToken", creds.AccessToken);
  put("refreshToken", creds.RefreshToken);
  if (creds.ExpiresAt != 0) doc["expiresAt"] = creds.ExpiresAt;
  put("apiUrl", creds.APIURL);
  put("account", creds.Account);
  put("savedAt", creds.SavedAt);
  // Invalid UTF-8 cannot be written as JSON text; replacing it keeps the write
  // from failing, and such a value was never usable on the wire anyway.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// A credentials file others can read gives its secrets away; it is put right
// at once. Warned about each time it is fixed, which is once; a file that
// cannot be fixed (another owner, a read-only disk) is warned about once per
// process, so a long-running server does not repeat itself.
void restrictToOwner(const std::string& path) {
  static std::atomic<bool> warned_unfixable{false};
  auto fixed = platform::RestrictToOwner(PathFromUTF8(path));
  if (fixed) {
    log::Warn("Credentials at {} could be read by other users; they are now private to you", path);
  } else if (!warned_unfixable.exchange(true)) {
    log::Warn("Credentials at {} can be read by other users, and making them private failed: {}",
              path, fixed.error());
  }
}

}  // namespace

std::optional<Credentials> ReadCredentials(const vexa::config::Config& cfg) {
  return ReadCredentials(cfg, nullptr);
}

std::optional<Credentials> ReadCredentials(const vexa::config::Config& cfg,
                                           CredentialsFileState* state) {
  platform::FileInfo info;
  auto text =
      platform::ReadRegularFile(PathFromUTF8(cfg.CredentialsPath), kMaxCredentialsBytes, &info);
  if (state != nullptr) *state = CredentialsFileState{};
  if (!text) {
    if (!text.error().Is(platform::ErrNotExist)) {
      log::Warn("Could not read credentials at {}: {}", cfg.CredentialsPath, text.error());
    } else if (state != nullptr) {
      state->Missing = true;
    }
    return std::nullopt;
  }
  if (state != nullptr) state->Stamp = info.Stamp;
  if (info.OthersMayAccess) restrictToOwner(cfg.CredentialsPath);
  auto creds = DecodeCredentials(*text);
  if (!creds) {
    log::Warn("Credentials at {} are not valid JSON: {}", cfg.CredentialsPath, creds.error());
    return std::nullopt;
  }
  return *creds;
}

bool CredentialsChanged(const vexa::config::Config& cfg, const platform::FileStamp& since) {
  auto now = platform::StatFile(PathFromUTF8(cfg.CredentialsPath));
  return !now || !(*now == since);
}

std::filesystem::path CredentialsLockPath(const vexa::config::Config& cfg) {
  auto path = PathFromUTF8(cfg.CredentialsPath);
  path += ".lock";
  return path;
}

platform::FileLock LockCredentials(const vexa::config::Config& cfg,
                                   std::chrono::milliseconds wait) {
  if (cfg.CredentialsPath.empty()) return platform::FileLock();
  auto lock = platform::FileLock::Acquire(CredentialsLockPath(cfg), wait);
  if (!lock) {
    log::Warn("Going on without the credentials lock: {}", lock.error());
    return platform::FileLock();
  }
  return std::move(*lock);
}

Result<void> WriteCredentials(const vexa::config::Config& cfg, Credentials creds) {
  // A refresh under way in another process holds the lock until it has
  // saved; waiting for it keeps its older sign-in from landing after this one.
  platform::FileLock lock = LockCredentials(cfg);
  return WriteCredentialsUnderLock(cfg, std::move(creds), lock);
}

Result<void> WriteCredentialsUnderLock(const vexa::config::Config& cfg, Credentials creds,
                                    const platform::FileLock& lock) {
  creds.SavedAt = NowRFC3339();
  auto path = PathFromUTF8(cfg.CredentialsPath);
  // With the lock held no other writer is at work, so any temporary file of
  // ours is one a killed writer left.
  if (lock.Held()) platform::RemoveStaleTemporaries(path.parent_path(), kTempPrefix, kTempSuffix);
  return platform::WriteFileAtomic(path, EncodeCredentials(creds), kTempPrefix, kTempSuffix);
}

Result<bool> ClearCredentials(const vexa::config::Config& cfg) {
  auto path = PathFromUTF8(cfg.CredentialsPath);
  // Nothing to remove needs no lock, and leaves no lock file behind.
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
    return false;
  // As for a write: a refresh under way finishes first, then the file goes.
  platform::FileLock lock = LockCredentials(cfg);
  return platform::RemoveFile(path);
}

}  // namespace vexa::auth
