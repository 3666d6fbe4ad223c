// The `serve` command with the real credentials, backend client and playbook store.

#include <memory>

#include "mcp/internal/config/config.h"
#include "mcp/internal/playbook/playbook.h"
#include "mcp/internal/server/server.h"
#include "shared/auth/credentials.h"
#include "shared/auth/provider.h"

namespace vexa::mcp::server {

Hooks DefaultHooks() {
  Hooks h;
  h.Resolve = [](const config::Config& cfg, const std::shared_ptr<auth::Provider>& current,
                 platform::FileStamp* stamp) {
    return current ? auth::ResolveAgain(cfg, current, stamp) : auth::Resolve(cfg, stamp);
  };
  h.CredentialsChanged = [](const config::Config& cfg, const platform::FileStamp& stamp) {
    return auth::CredentialsChanged(cfg, stamp);
  };
  h.StoredAccount = [](const config::Config& cfg, auth::Provider& provider) {
    // A missing or unreadable file counts as an empty record.
    auth::Credentials stored = auth::ReadCredentials(cfg).value_or(auth::Credentials{});
    return auth::CurrentCredentials(provider, stored).Account;
  };
  h.LoadPlaybook = [](const Context& ctx, const config::Config& cfg, std::shared_ptr<auth::Provider> provider,
                      std::shared_ptr<http::Client> http) {
    return playbook::New(cfg, std::move(provider), std::move(http)).Load(ctx);
  };
  return h;
}

Result<void> Run(const Context& root, config::Config cfg) {
  Server server(std::move(cfg), StdIO(), DefaultHooks());
  server.StartUp(root);
  return server.Serve(root);
}

}  // namespace vexa::mcp::server
