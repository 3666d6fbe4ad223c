#include "mcp/internal/cli/login.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mcp/internal/api/client.h"
#include "mcp/internal/cli/browser.h"
#include "mcp/internal/cli/cli.h"
#include "mcp/internal/cli/hosts.h"
#include "mcp/internal/cli/secret.h"
#include "shared/auth/browser_login.h"
#include "shared/auth/errors.h"
#include "shared/auth/provider.h"
#include "shared/core/strings.h"
#include "shared/log/log.h"
#include "shared/netutil/url.h"
#include "shared/platform/net.h"

namespace vexa::mcp::cli {

namespace {

constexpr std::string_view kCouldNotOpen = "(Could not auto-open the browser \u2014 open the URL above manually.)\n";

// Far longer than any address the browser can end on; the rest of a longer
// line is dropped.
constexpr size_t kMaxPastedLine = 16 * 1024;

// Lines typed into the terminal while the browser login waits, for a browser
// on another computer. Read in blocks as they come (a terminal hands over
// whole lines), so nothing is read after the login stops asking.
auth::PastedAddresses terminalLines(const Streams& streams) {
  struct Buffer {
    std::string pending;
    bool skipping = false;  // inside the rest of an overlong line
  };
  auto buf = std::make_shared<Buffer>();
  auto read_line = [buf,
                    read = streams.ReadUntilDone](const Context& ctx) -> Result<std::string> {
    for (;;) {
      auto newline = buf->pending.find('\n');
      if (newline != std::string::npos) {
        std::string line = buf->pending.substr(0, newline);
        buf->pending.erase(0, newline + 1);
        if (std::exchange(buf->skipping, false)) continue;
        return line;
      }
      if (buf->pending.size() > kMaxPastedLine) {
        std::string line = buf->pending.substr(0, kMaxPastedLine);
        buf->pending.clear();
        if (!std::exchange(buf->skipping, true)) return line;
      }
      char chunk[4096];
      auto n = read(ctx, chunk, sizeof chunk);
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(Error::New("end of input"));
      buf->pending.append(chunk, *n);
    }
  };
  return auth::PastedAddresses{std::move(read_line),
                               [out = streams.Out](const std::string& line) { out(line + "\n"); }};
}

// Tries a TCP connection to the backend so that, before the browser opens and
// login waits for minutes, a debug log already shows whether the backend's
// address was reachable. The outcome is only logged and login goes on either
// way: the verification step that follows reports an unreachable backend in
// the user's terms, and the browser may reach the dashboard when we cannot.
void preflight(const Context& ctx, const config::Config& cfg) {
  auto url = netutil::ParseURL(cfg.APIURL);
  if (!url) return;
  std::string host = url->Hostname();
  std::string port = url->Port();
  std::string address = url->Host;
  if (port.empty()) {
    port = url->Scheme == "https" ? "443" : "80";
    address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
  if (auto r = platform::ProbeTCP(ctx, host, port, std::chrono::seconds(2)); !r) {
    log::Debug("preflight to {} failed (continuing): {}", address, r.error());
  }
}

Result<void> verifyAndSave(const Context& ctx, const std::string& pattern,
                           const config::Config& cfg, const auth::Credentials& creds,
                           const Streams& streams) {
  streams.Out("Verifying\u2026\n");
  auto provider = auth::ProviderFor("login", cfg, creds);
  if (!provider) return Fail(provider.error());
  auto client = api::New(cfg, *provider);
  if (auto r = client->Initialize(ctx); !r) {
    streams.Err(fmt::format("\nCould not verify the credentials: {}\n", r.error()));
    return Fail(errSilent);
  }
  auth::Credentials record = auth::CurrentCredentials(**provider, creds);
  if (auto w = auth::WriteCredentials(cfg, record); !w) {
    return Fail(Wrapf(w.error(), "could not save credentials to {}: {}", cfg.CredentialsPath, w.error()));
  }
  streams.Out(fmt::format(fmt::runtime(pattern), cfg.CredentialsPath));
  if (!record.Account.empty()) streams.Out(fmt::format("  Signed in as {}.\n", record.Account));
  registerWithHosts(ctx, streams.Out, kHostTimeout);
  return {};
}

Result<void> loginWithAPIKey(const Context& ctx, const config::Config& cfg,
                             const Streams& streams) {
  std::string url = cfg.APIKeysPageURL();
  streams.Out(
      fmt::format("\nGenerate an API key here (opening in your browser):\n  {}\n\n"
                  "You must already be signed in to VEXA in that browser.\n",
                  url));
  if (!openBrowser(url)) streams.Out(kCouldNotOpen);
  auto key = readSecret("\nPaste your VEXA API key: ", SecretIO{streams.Read, streams.Out});
  if (!key && key.error().Is(errSecretTooLong)) {
    streams.Err(
        fmt::format("The pasted key is longer than {}, far more than any VEXA API key. Aborted.\n",
                    SizeText(kMaxSecretBytes)));
    return Fail(errSilent);
  }
  if (!key || key->empty()) {
    streams.Err("No key entered. Aborted.\n");
    return Fail(errSilent);
  }
  auth::Credentials creds;
  creds.Method = "api_key";
  creds.APIKey = *key;
  creds.APIURL = cfg.APIURL;
  return verifyAndSave(ctx, "\n\u2713 Logged in. Credentials saved to {} (mode 0600).\n", cfg,
                       creds, streams);
}

}  // namespace

Result<void> runLogin(const Context& ctx, const config::Config& cfg, bool api_key,
                      const Streams& streams) {
  streams.Out(fmt::format("Authenticating with VEXA at {} \u2014 {} mode.\n",
                          netutil::RedactURL(cfg.APIURL), cfg.Describe()));
  preflight(ctx, cfg);
  if (api_key) return loginWithAPIKey(ctx, cfg, streams);

  // Someone at a terminal may be signed in over SSH, with the browser on
  // their own computer: they can paste the address it ends on.
  std::optional<auth::PastedAddresses> pasted;
  if (streams.InputIsTerminal()) pasted = terminalLines(streams);
  auto creds = auth::BrowserLogin(
      ctx,
      [paste = pasted.has_value(), &streams](const std::string& url) {
        streams.Out(
            fmt::format("\nApprove this computer here (opening in your browser):\n  {}\n\n"
                        "You must already be signed in to VEXA in that browser.\n\nWaiting for "
                        "approval\u2026\n",
                        url));
        if (paste) {
          streams.Out(
              "(Browser on another computer? Paste the address it ends up on here and press "
              "Enter.)\n");
        }
        if (!openBrowser(url)) streams.Out(kCouldNotOpen);
      },
      cfg, pasted ? &*pasted : nullptr);
  if (!creds) {
    if (creds.error().Is(auth::ErrListener)) {
      log::Debug("browser login unavailable: {}", creds.error());
      streams.Out(
          "(Could not start the local login listener \u2014 falling back to an API key.)\n");
      return loginWithAPIKey(ctx, cfg, streams);
    }
    return Fail(creds.error());
  }
  return verifyAndSave(
      ctx, "\n\u2713 Approved. You're connected. Credentials saved to {} (mode 0600).\n", cfg,
      *creds, streams);
}

}  // namespace vexa::mcp::cli
