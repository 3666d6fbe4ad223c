#include "shared/auth/bearer.h"

#include <chrono>
#include <utility>

#include "shared/auth/errors.h"
#include "shared/auth/oauth.h"
#include "shared/core/context.h"
#include "shared/core/rfc3339.h"
#include "shared/core/strings.h"
#include "shared/log/log.h"

namespace vexa::auth {

namespace {

constexpr std::int64_t kRefreshWindowSeconds = 60;
constexpr auto kRefreshTimeout = std::chrono::seconds(30);

}  // namespace

bool expiresWithinRefreshWindow(std::int64_t expires_at, std::int64_t now) {
  if (expires_at == 0) return false;
  return expires_at <= now + kRefreshWindowSeconds;
}

bearerProvider::bearerProvider(vexa::config::Config cfg, auth::Credentials creds,
                               std::string source, bool stored)
    : cfg_(std::move(cfg)), source_(std::move(source)), stored_(stored), creds_(std::move(creds)) {}

std::string bearerProvider::Describe() {
  std::lock_guard lock(mu_);
  std::string text = "oauth " + mask(creds_.AccessToken) + " (" + source_ + ")";
  if (!creds_.Account.empty()) text = creds_.Account + " — " + text;
  return text;
}

Result<HeaderMap> bearerProvider::Headers() {
  std::lock_guard lock(mu_);
  if (isStale()) {
    if (auto r = refreshLocked(); !r) return Fail(r.error());
  }
  return headersLocked();
}

Result<HeaderMap> bearerProvider::headersLocked() const {
  // A line break in the token would let it write extra header lines on the wire.
  if (HasControlChars(creds_.AccessToken)) return Fail(malformedCredentials(source_));
  return HeaderMap{{"Authorization", "Bearer " + creds_.AccessToken}};
}

std::optional<Result<HeaderMap>> bearerProvider::TryHeaders() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || isStale()) return std::nullopt;
  return headersLocked();
}

auth::Credentials bearerProvider::Credentials() {
  std::lock_guard lock(mu_);
  return creds_;
}

bool bearerProvider::isStale() const {
  if (creds_.AccessToken.empty()) return true;
  return expiresWithinRefreshWindow(creds_.ExpiresAt, NowUnix());
}

Result<void> bearerProvider::refreshLocked() {
  if (creds_.RefreshToken.empty()) return Fail(ErrNotAuthenticated);
  log::Debug("access token is stale; refreshing");

  // Held until the refreshed token is saved, so that another process sharing
  // this sign-in waits and then finds it, instead of spending the same
  // refresh token a second time.
  platform::FileLock lock = LockCredentials(cfg_);
  if (stored_) {
    switch (consultFileLocked()) {
      case FileVerdict::kCurrent:
        return {};
      case FileVerdict::kWithdrawn:
        return Fail(ErrNotAuthenticated);
      case FileVerdict::kRefresh:
        break;
    }
  }

  // Not derived from the request that wants headers: other requests are
  // waiting on the same refresh, so one caller giving up must not abort it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRefreshTimeout);
  auto reply = refreshAccessToken(ctx, creds_.RefreshToken, cfg_);
  cancel();
  if (!reply) {
    log::Debug("refresh failed: {}", reply.error());
    // A process that refreshed without the lock (it could not be had, or does
    // not hold on this file system) may have spent the refresh token first.
    if (stored_ && adoptRefreshedLocked()) return {};
    return Fail(ErrNotAuthenticated);
  }

  creds_.AccessToken = reply->AccessToken;
  creds_.ExpiresAt = expiryFrom(reply->ExpiresIn);
  if (!reply->RefreshToken.empty()) creds_.RefreshToken = reply->RefreshToken;
  if (!reply->Account.empty()) creds_.Account = reply->Account;

  if (auto saved = WriteCredentialsUnderLock(cfg_, creds_, lock); !saved) {
    log::Warn("Refreshed the VEXA token but could not save it to {}: {}", cfg_.CredentialsPath, saved.error());
  }
  return {};
}

bool bearerProvider::sameSignIn(const auth::Credentials& stored) const {
  // The rule Resolve applies: OAuth tokens, for this backend or for any.
  return stored.Method == "oauth" && (stored.APIURL.empty() || stored.APIURL == cfg_.APIURL) &&
         (!stored.AccessToken.empty() || !stored.RefreshToken.empty());
}

bearerProvider::FileVerdict bearerProvider::consultFileLocked() {
  CredentialsFileState state;
  auto stored = ReadCredentials(cfg_, &state);
  if (state.Missing) {
    log::Debug("the credentials file is gone (signed out); not refreshing");
    return FileVerdict::kWithdrawn;
  }
  // An unreadable file is written over with the refreshed token, as always.
  if (!stored) return FileVerdict::kRefresh;
  if (!sameSignIn(*stored)) {
    log::Debug("the credentials file holds another sign-in; not refreshing");
    return FileVerdict::kWithdrawn;
  }
  if (stored->AccessToken == creds_.AccessToken && stored->RefreshToken == creds_.RefreshToken) {
    return FileVerdict::kRefresh;
  }
  // Refreshed (or signed in afresh) elsewhere: the file's tokens are the live
  // ones, and its refresh token the one that still works.
  creds_ = *stored;
  if (!isStale()) {
    log::Debug("took the access token another process renewed");
    return FileVerdict::kCurrent;
  }
  return creds_.RefreshToken.empty() ? FileVerdict::kWithdrawn : FileVerdict::kRefresh;
}

bool bearerProvider::adoptRefreshedLocked() {
  auto stored = ReadCredentials(cfg_);
  if (!stored || !sameSignIn(*stored) || stored->AccessToken.empty() ||
      stored->AccessToken == creds_.AccessToken ||
      expiresWithinRefreshWindow(stored->ExpiresAt, NowUnix())) {
    return false;
  }
  creds_ = *stored;
  log::Debug("took the access token another process renewed");
  return true;
}

std::shared_ptr<Provider> NewBearerProvider(const vexa::config::Config& cfg, const Credentials& creds,
                                            const std::string& source) {
  return std::make_shared<bearerProvider>(cfg, creds, source);
}

std::shared_ptr<Provider> newStoredBearerProvider(const vexa::config::Config& cfg,
                                                  const Credentials& creds) {
  return std::make_shared<bearerProvider>(cfg, creds, cfg.CredentialsPath, /*stored=*/true);
}

}  // namespace vexa::auth
