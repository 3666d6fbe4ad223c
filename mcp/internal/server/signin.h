// The server's sign-in state: the backend client and the credentials it acts
// with, or none while signed out, and which tool list the host was last
// given. A request gets the client through EnsureAuth, which reads the
// credentials again (on the worker) when there is no client yet or the
// backend has refused the one in use; the loop looks at the credentials file
// once a second, so that a sign-in or sign-out in another process reaches a
// running server. Going live or signed out after the host was given the other
// tool list sends it notifications/tools/list_changed.
//
// Thread safety: a signIn belongs to the loop's thread; its reads of the
// credentials run on the worker and hand their outcome back through the
// mailbox.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "mcp/internal/api/client.h"
#include "mcp/internal/config/config.h"
#include "mcp/internal/server/mailbox.h"
#include "mcp/internal/server/outbox.h"
#include "mcp/internal/server/worker.h"
#include "shared/auth/provider.h"
#include "shared/core/context.h"
#include "shared/core/error.h"
#include "shared/platform/files.h"

namespace vexa::mcp::server {

// Usable credentials from the environment or the credentials file; no
// network. With `current` (the provider in use), it is given back while the
// file still holds what it sends, and the environment's key is never
// replaced. `stamp` receives the version of the credentials file read.
using ResolveFunc = std::function<Result<std::shared_ptr<auth::Provider>>(
    const config::Config&, const std::shared_ptr<auth::Provider>& current,
    platform::FileStamp* stamp)>;
// Whether the credentials file may have changed since `stamp`: one look, no read.
using CredentialsChangedFunc =
    std::function<bool(const config::Config&, const platform::FileStamp& stamp)>;

class signIn {
 public:
  using AuthResult = Result<std::shared_ptr<api::Client>>;
  // How often the credentials file is looked at.
  static constexpr std::chrono::seconds kCredentialsLook{1};

  // `mailbox` is the server's, made when its loop starts; `changed` left
  // empty, the credentials file is not watched.
  signIn(const config::Config& cfg, ResolveFunc resolve, CredentialsChangedFunc changed,
         Worker& worker, const std::shared_ptr<mailbox>& mailbox, outbox& out);

  // Start-up, before the loop runs: reads the credentials on this thread and
  // takes them on when they are usable.
  Result<void> ResolveNow();
  // More than a check: gets the backend client, resolving the credentials
  // (on the worker) when there is no client yet or its credentials are in
  // doubt, builds the client from them, and, when a signed-out tool list was
  // served, sends the client the notification that the tool list changed.
  // `then` runs on the loop with the client or the failure, at once when the
  // client exists and nothing has cast doubt on its credentials. Requests that
  // ask while a resolve is under way share it.
  void EnsureAuth(std::function<void(AuthResult)> then);

  const std::shared_ptr<api::Client>& Client() const { return client_; }
  const std::shared_ptr<auth::Provider>& Provider() const { return provider_; }

  // The host was given the signed-out tool list.
  void ServedSignedOutList() { servedSignedOut_ = true; }
  // The host was given the backend's tool list by `client`; counts only while
  // that client is still the one in use.
  void ServedLiveList(const std::shared_ptr<api::Client>& client);
  // A call made with `provider` failed with `err`: a refusal may mean a
  // sign-in elsewhere replaced these credentials, or another process refreshed
  // them, so the next request reads the file again before using them.
  void Refused(const std::shared_ptr<auth::Provider>& provider, const Error& err);

  // The once-a-second look at the credentials file: whether it is watched,
  // when the next look is due, and the look itself.
  bool WatchesFile() const;
  Context::Clock::time_point NextLook() const { return nextLook_; }
  void LookAtFile();

 private:
  // Reads the credentials on the worker and settles what they say.
  void startResolve();
  // Takes on what a resolve found: the client for new credentials, going
  // live or changing accounts; signed out when there are none any more.
  void settle(Result<std::shared_ptr<auth::Provider>> resolved);
  void adopt(std::shared_ptr<auth::Provider> provider);
  void sendToolsListChanged();

  const config::Config& cfg_;
  ResolveFunc resolve_;
  CredentialsChangedFunc credentialsChanged_;
  Worker& worker_;
  const std::shared_ptr<mailbox>& mailbox_;
  outbox& outbox_;

  std::shared_ptr<api::Client> client_;
  std::shared_ptr<auth::Provider> provider_;
  bool servedSignedOut_ = false;
  bool servedLive_ = false;  // the host has the backend's tool list
  bool resolving_ = false;
  // The backend or the token endpoint refused the credentials: the next
  // request reads the file again before using them.
  bool recheck_ = false;
  platform::FileStamp stamp_;  // the credentials file as last read
  Context::Clock::time_point nextLook_{};
  std::vector<std::function<void(AuthResult)>> waiters_;
};

}  // namespace vexa::mcp::server
