#include "mcp/internal/cli/cli.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "mcp/internal/cli/account.h"
#include "mcp/internal/server/server.h"
#include "mcp/internal/version/version.h"
#include "shared/auth/errors.h"
#include "shared/core/strings.h"
#include "shared/log/log.h"
#include "shared/platform/env.h"
#include "shared/platform/signals.h"
#include "shared/platform/stdio.h"

namespace vexa::mcp::cli {

namespace {

constexpr std::string_view kHelpTemplate =
    "{0} v{1} \u2014 MCP server for VEXA AI Filmmaking\n"
    "\n"
    "Usage:\n"
    "  vexa-mcp [serve]     Run the MCP server on stdio (default; this is what MCP\n"
    "                       clients like Claude Code launch).\n"
    "  vexa-mcp login       Authenticate with VEXA in your browser and store\n"
    "                       credentials. Falls back to an API key when no browser\n"
    "                       login is possible.\n"
    "  vexa-mcp login --api-key\n"
    "                       Skip the browser; paste an API key instead.\n"
    "  vexa-mcp logout      Remove stored credentials.\n"
    "  vexa-mcp status      Show current auth + connectivity.\n"
    "  vexa-mcp version     Print the version.\n"
    "  vexa-mcp help        Show this help.\n"
    "\n"
    "Options (any subcommand; a flag beats the environment variable):\n"
    "{2}\n"
    "  --api-url URL        Backend base URL          (VEXA_API_URL)\n"
    "  --app-url URL        Dashboard base URL        (VEXA_APP_URL)\n"
    "  --config-dir DIR     Where credentials live    (VEXA_CONFIG_DIR)\n"
    "  --log-level LEVEL    error | warn | info | debug (VEXA_LOG_LEVEL)\n"
    "\n"
    "Environment:\n"
    "{3}\n"
    "  VEXA_API_URL         Backend base URL (default: from the mode).\n"
    "  VEXA_APP_URL         Dashboard base URL, where the login screen lives\n"
    "                       (default: from the mode, or derived from VEXA_API_URL).\n"
    "  VEXA_API_KEY         API key override (skips stored credentials; good for CI).\n"
    "  VEXA_CONFIG_DIR      Where credentials live (default ~/.vexa).\n"
    "  VEXA_LOG_LEVEL       error | warn | info | debug (logs go to stderr).\n"
    "\n"
    "First time? One command:\n"
    "  vexa-mcp login       Sign in (opens your browser). When it lands, this also\n"
    "                       connects the server to Claude Code, so /mcp lists vexa.\n"
    "\n"
    "  (Other MCP clients, or by hand: claude mcp add vexa -s user -- vexa-mcp serve.\n"
    "   Wired it up before signing in? Nothing is broken \u2014 run login and ask\n"
    "   Claude again. You do not need to restart it.)\n";

// The text flags, in the order they are copied into the environment.
struct TextFlag {
  std::string_view name;
  std::string_view env;
};
constexpr std::array<TextFlag, 5> kTextFlags = {{
    {"mode", "VEXA_MODE"},
    {"api-url", "VEXA_API_URL"},
    {"app-url", "VEXA_APP_URL"},
    {"config-dir", "VEXA_CONFIG_DIR"},
    {"log-level", "VEXA_LOG_LEVEL"},
}};

void Out(std::string_view s) { (void)platform::WriteStdout(s); }
void Err(std::string_view s) { (void)platform::WriteStderr(s); }

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Reports a parse problem the way the flag parser does: its diagnostic, then the help text.
Error ParseFailure(const std::string& diagnostic) {
  Err(diagnostic + "\n" + helpText());
  return errSilent;
}

// The commands that take flags and run with the root context.
using Command = std::function<Result<void>(const Context&, bool api_key)>;

std::optional<Command> FindCommand(const std::string& name) {
  if (name == "serve") return Command([](const Context& root, bool) { return server::Run(root); });
  if (name == "login") return Command([](const Context& root, bool api_key) { return cmdLogin(root, api_key); });
  if (name == "logout") return Command([](const Context&, bool) { return cmdLogout(); });
  if (name == "status") return Command([](const Context& root, bool) { return cmdStatus(root); });
  return std::nullopt;
}

}  // namespace

bool IsSilent(const Error& err) { return err.Is(errSilent); }

std::string helpText() {
  return fmt::format(fmt::runtime(kHelpTemplate), kProgramName, kProgramVersion,
                     "  --mode MODE          production                (VEXA_MODE)",
                     "  VEXA_MODE            Which VEXA to talk to: production.");
}

Result<bool> parseFlags(const std::string& command, const std::vector<std::string>& args) {
  const bool has_api_key = command == "login";
  std::array<std::string, kTextFlags.size()> values;
  bool api_key = false;

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(ParseFailure("bad flag syntax: " + arg));
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto text = std::find_if(kTextFlags.begin(), kTextFlags.end(), [&](const TextFlag& f) { return f.name == name; });
    if (text != kTextFlags.end()) {
      if (!value) {
        if (i >= args.size()) return Fail(ParseFailure("flag needs an argument: -" + name));
        value = args[i++];
      }
      values[static_cast<size_t>(text - kTextFlags.begin())] = *value;
      continue;
    }
    if (has_api_key && name == "api-key") {
      if (!value) {
        api_key = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) return Fail(ParseFailure(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name)));
      api_key = *b;
      continue;
    }
    if (name == "help" || name == "h") {
      Err(helpText());
      return Fail(errSilent);
    }
    return Fail(ParseFailure("flag provided but not defined: -" + name));
  }

  if (i < args.size()) {
    Err(fmt::format("Unexpected argument: {}\n\n", args[i]) + helpText());
    return Fail(errSilent);
  }

  for (size_t k = 0; k < kTextFlags.size(); ++k) {
    if (values[k].empty()) continue;
    auto r = platform::SetEnv(std::string(kTextFlags[k].env), values[k]);
    if (!r) return Fail(Wrapf(r.error(), "could not apply --{}: {}", kTextFlags[k].name, r.error()));
  }
  return api_key;
}

Result<void> Main(const Context& root, const std::vector<std::string>& args) {
  log::SetPrefix(kProgramName);
  std::string command = args.empty() ? "serve" : args[0];
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());

  if (command == "help" || command == "-h" || command == "--help") {
    Out(helpText());
    return {};
  }
  if (command == "version" || command == "-v" || command == "--version") {
    Out(fmt::format("{}\n", kProgramVersion));
    return {};
  }
  auto run = FindCommand(command);
  if (!run) {
    Err(fmt::format("Unknown command: {}\n\n", command) + helpText());
    return Fail(errSilent);
  }
  auto api_key = parseFlags(command, rest);
  if (!api_key) return Fail(api_key.error());
  log::Configure(platform::GetEnv("VEXA_LOG_LEVEL").value_or(""));
  return (*run)(root, *api_key);
}

int report(const Error& err) {
  if (IsSilent(err)) return 1;
  if (err.Is(auth::ErrNotAuthenticated) || err.Is(auth::ErrWrongBackend) || err.Is(auth::ErrLoginTimedOut) ||
      err.Is(auth::ErrLoginDeclined)) {
    Err(err.message() + "\n");
    return 1;
  }
  if (err.Is(ErrCanceled)) return 0;
  Err(fmt::format("{}: {}\n", kProgramName, err.message()));
  return 1;
}

int Entry(int argc, char** argv) {
  platform::PrepareStdio();
  auto [root, cancel] = WithCancel(Context::Background());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    platform::InterruptWatch watch([cancel = cancel] { cancel(); });
    auto result = Main(root, args);
    if (!result) return report(result.error());
    return 0;
  } catch (const std::exception& e) {
    return report(Errorf("internal error: {}", e.what()));
  } catch (...) {
    return report(Error::New("internal error"));
  }
}

}  // namespace vexa::mcp::cli
