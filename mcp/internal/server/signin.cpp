#include "mcp/internal/server/signin.h"

#include <utility>

#include "shared/auth/errors.h"
#include "shared/log/log.h"

namespace vexa::mcp::server {

namespace {

// The backend's 401/403, or a token refresh the endpoint refused.
bool refusesCredentials(const Error& err) {
  if (err.Is(auth::ErrNotAuthenticated)) return true;
  const auto* info = err.As<api::ErrorInfo>();
  return info != nullptr && (info->Status == 401 || info->Status == 403);
}

}  // namespace

signIn::signIn(const config::Config& cfg, ResolveFunc resolve, CredentialsChangedFunc changed,
               Worker& worker, const std::shared_ptr<mailbox>& mailbox, outbox& out)
    : cfg_(cfg),
      resolve_(std::move(resolve)),
      credentialsChanged_(std::move(changed)),
      worker_(worker),
      mailbox_(mailbox),
      outbox_(out) {}

Result<void> signIn::ResolveNow() {
  // Nothing else runs yet, so start-up may wait on the file here.
  auto resolved = resolve_(cfg_, nullptr, &stamp_);
  if (!resolved) return Fail(resolved.error());
  adopt(std::move(*resolved));
  return {};
}

void signIn::adopt(std::shared_ptr<auth::Provider> provider) {
  provider_ = std::move(provider);
  client_ = api::New(cfg_, provider_);
}

void signIn::EnsureAuth(std::function<void(AuthResult)> then) {
  if (client_ && !recheck_) {
    then(client_);
    return;
  }
  waiters_.push_back(std::move(then));
  if (!resolving_) startResolve();
}

void signIn::startResolve() {
  resolving_ = true;
  recheck_ = false;
  worker_.Run([mailbox = mailbox_, resolve = resolve_, cfg = cfg_, current = provider_, this] {
    platform::FileStamp stamp;
    auto resolved = resolve(cfg, current, &stamp);
    mailbox->Post([this, stamp, resolved = std::move(resolved)]() mutable {
      resolving_ = false;
      stamp_ = stamp;
      settle(std::move(resolved));
    });
  });
}

void signIn::settle(Result<std::shared_ptr<auth::Provider>> resolved) {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  if (!resolved) {
    if (client_) {
      // Signed out elsewhere (or the file now names another backend): act
      // for nobody, exactly as a server that started signed out.
      log::Warn("Credentials are no longer usable; serving signed out: {}", resolved.error());
      client_.reset();
      provider_.reset();
      if (std::exchange(servedLive_, false)) sendToolsListChanged();
    }
    // Nothing of the failure is kept: the next request reads the credentials anew.
    for (auto& w : waiters) w(Fail(resolved.error()));
    return;
  }
  if (*resolved != provider_) {
    const bool was_live = client_ != nullptr;
    adopt(std::move(*resolved));
    if (std::exchange(servedSignedOut_, false)) {
      log::Info("Credentials appeared ({}); VEXA tools are live", provider_->Describe());
      sendToolsListChanged();
    } else if (was_live) {
      log::Info("Credentials changed ({}); using them from now on", provider_->Describe());
    }
  }
  for (auto& w : waiters) w(client_);
}

void signIn::ServedLiveList(const std::shared_ptr<api::Client>& client) {
  if (client == client_) servedLive_ = true;
}

void signIn::Refused(const std::shared_ptr<auth::Provider>& provider, const Error& err) {
  // A key from the environment is never replaced by the file: reading it again changes nothing.
  if (provider && provider == provider_ && refusesCredentials(err) && cfg_.EnvAPIKey.empty()) {
    recheck_ = true;
  }
}

bool signIn::WatchesFile() const {
  // A key from the environment is never replaced by the file.
  return credentialsChanged_ && cfg_.EnvAPIKey.empty();
}

void signIn::LookAtFile() {
  nextLook_ = Context::Clock::now() + kCredentialsLook;
  if (resolving_ || !credentialsChanged_(cfg_, stamp_)) return;
  log::Debug("The credentials file changed; reading it again");
  startResolve();
}

void signIn::sendToolsListChanged() {
  outbox_.SendNotification("notifications/tools/list_changed");
}

}  // namespace vexa::mcp::server
