#include <fmt/format.h>

#include "mcp/internal/api/client.h"
#include "mcp/internal/cli/account.h"
#include "mcp/internal/cli/cli.h"
#include "shared/auth/errors.h"
#include "shared/auth/provider.h"
#include "shared/core/strings.h"
#include "shared/netutil/url.h"
#include "shared/platform/stdio.h"

namespace vexa::mcp::cli {

namespace {
void Out(std::string_view s) { (void)platform::WriteStdout(s); }
void Err(std::string_view s) { (void)platform::WriteStderr(s); }
}  // namespace

Result<void> cmdLogout() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  auto removed = auth::ClearCredentials(*cfg);
  if (!removed) {
    return Fail(Wrapf(removed.error(), "could not remove {}: {}", cfg->CredentialsPath, removed.error()));
  }
  if (*removed) {
    Out(fmt::format("\u2713 Removed {}\n", cfg->CredentialsPath));
  } else {
    Out("No stored credentials to remove.\n");
  }
  return {};
}

Result<void> cmdStatus(const Context& ctx) {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  // Addresses may carry a password in their user information; what comes
  // from the credentials file is shown without anything that could steer the terminal.
  const std::string api_url = netutil::RedactURL(cfg->APIURL);
  Out(fmt::format("Mode:         {}\nBackend:      {}\nApp:          {}\nConfig dir:   {}\n",
                  cfg->Describe(), api_url, netutil::RedactURL(cfg->AppURL), cfg->ConfigDir));

  if (auto stored = auth::ReadCredentials(*cfg)) {
    Out(fmt::format("Credentials:  {} (saved {})\n", Printable(stored->Method),
                    stored->SavedAt.empty() ? "\u2014" : Printable(stored->SavedAt)));
    if (!stored->APIURL.empty() && stored->APIURL != cfg->APIURL) {
      Out(
          fmt::format("              \u26a0 saved for {}, but you are in {} mode ({}).\n"
                      "                Run `vexa-mcp login` to re-authenticate here.\n",
                      Printable(netutil::RedactURL(stored->APIURL)), cfg->Mode, api_url));
    }
  } else {
    Out("Credentials:  none\n");
  }

  auto provider = auth::Resolve(*cfg);
  if (!provider) {
    if (provider.error().Is(auth::ErrNotAuthenticated)) {
      Out("Auth:         not authenticated \u2014 run `vexa-mcp login`\n");
      return Fail(errSilent);
    }
    return Fail(provider.error());
  }
  Out(fmt::format("Auth:         {}\n", (*provider)->Describe()));
  Out("Connectivity: checking\u2026\n");

  auto client = api::New(*cfg, *provider);
  if (auto r = client->Initialize(ctx); !r) {
    Err(fmt::format("\u2717 {}\n", r.error()));
    return Fail(errSilent);
  }
  auto tools = client->ListTools(ctx);
  if (!tools) {
    Err(fmt::format("\u2717 {}\n", tools.error()));
    return Fail(errSilent);
  }
  Out(fmt::format("\u2713 Connected. {} tool(s) available from the backend.\n", tools->Tools.size()));
  return {};
}

}  // namespace vexa::mcp::cli
