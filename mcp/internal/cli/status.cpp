#include "mcp/internal/cli/status.h"

#include <fmt/format.h>

#include "mcp/internal/api/client.h"
#include "mcp/internal/cli/cli.h"
#include "shared/auth/errors.h"
#include "shared/auth/provider.h"
#include "shared/core/strings.h"
#include "shared/http/proxy.h"
#include "shared/netutil/url.h"
#include "shared/platform/trust.h"

namespace vexa::mcp::cli {

namespace {

// The way the check below takes: the proxy it goes through (the password
// masked) and, for https://, where the server's certificate is checked against.
void showPath(const config::Config& cfg, const Streams& streams) {
  const std::string endpoint = cfg.MCPEndpoint();
  if (auto proxy = http::ProxyFor(endpoint); !proxy) {
    streams.Out(fmt::format("Proxy:        {}\n", Printable(proxy.error().Message())));
  } else if (*proxy) {
    streams.Out(fmt::format("Proxy:        {} (from {})\n", Printable((*proxy)->Shown()),
                            Printable((*proxy)->Source)));
  }
  if (endpoint.starts_with("https:")) {
    streams.Out(fmt::format("Certificates: {}\n", Printable(platform::TrustStoreDescription())));
  }
}

}  // namespace

Result<void> runStatus(const Context& ctx, const config::Config& cfg, const Streams& streams) {
  // Addresses may carry a password in their user information; what comes
  // from the credentials file is shown without anything that could steer the terminal.
  const std::string api_url = netutil::RedactURL(cfg.APIURL);
  streams.Out(
      fmt::format("Mode:         {}\nBackend:      {}\nApp:          {}\nConfig dir:   {}\n",
                  cfg.Describe(), api_url, netutil::RedactURL(cfg.AppURL), cfg.ConfigDir));

  if (auto stored = auth::ReadCredentials(cfg)) {
    streams.Out(fmt::format("Credentials:  {} (saved {})\n", Printable(stored->Method),
                            stored->SavedAt.empty() ? "\u2014" : Printable(stored->SavedAt)));
    if (!stored->APIURL.empty() && stored->APIURL != cfg.APIURL) {
      streams.Out(
          fmt::format("              \u26a0 saved for {}, but you are in {} mode ({}).\n"
                      "                Run `vexa-mcp login` to re-authenticate here.\n",
                      Printable(netutil::RedactURL(stored->APIURL)), cfg.Mode, api_url));
    }
  } else {
    streams.Out("Credentials:  none\n");
  }

  auto provider = auth::Resolve(cfg);
  if (!provider) {
    if (provider.error().Is(auth::ErrNotAuthenticated)) {
      streams.Out("Auth:         not authenticated \u2014 run `vexa-mcp login`\n");
      return Fail(errSilent);
    }
    return Fail(provider.error());
  }
  streams.Out(fmt::format("Auth:         {}\n", (*provider)->Describe()));
  showPath(cfg, streams);
  streams.Out("Connectivity: checking\u2026\n");

  auto client = api::New(cfg, *provider);
  if (auto r = client->Initialize(ctx); !r) {
    streams.Err(fmt::format("\u2717 {}\n", r.error()));
    return Fail(errSilent);
  }
  auto tools = client->ListTools(ctx);
  if (!tools) {
    streams.Err(fmt::format("\u2717 {}\n", tools.error()));
    return Fail(errSilent);
  }
  streams.Out(fmt::format("\u2713 Connected. {} tool(s) available from the backend.\n",
                          tools->Tools.size()));
  return {};
}

}  // namespace vexa::mcp::cli
