#include "mcp/internal/cli/cli.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

#include "mcp/internal/cli/login.h"
#include "mcp/internal/cli/logout.h"
#include "mcp/internal/cli/status.h"
#include "mcp/internal/config/config.h"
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

// Every command's flags, copied into the environment before the
// configuration is loaded from it, in this order.
struct textFlag {
  std::string_view Name;
  std::string_view Env;
};
constexpr std::array<textFlag, 5> kTextFlags = {{
    {"mode", "VEXA_MODE"},
    {"api-url", "VEXA_API_URL"},
    {"app-url", "VEXA_APP_URL"},
    {"config-dir", "VEXA_CONFIG_DIR"},
    {"log-level", "VEXA_LOG_LEVEL"},
}};

// What the command line asked for beyond the text flags.
struct commandFlags {
  bool APIKey = false;
};

// A boolean flag one command takes beside the text flags, and where its value goes.
struct boolFlag {
  std::string_view Name;
  std::string_view Help;
  bool commandFlags::*Value;
};

// One entry of the command table.
struct commandEntry {
  std::string_view Name;
  // Other spellings of the name ("-h" for help); empty ones are unused.
  std::array<std::string_view, 2> Aliases;
  // As the help text shows it after the program name, and its description,
  // broken into lines where the help text breaks it.
  std::string_view Synopsis;
  std::string_view Help;
  // The flags it takes beside the text flags, each shown in the help text as a usage of its own.
  std::span<const boolFlag> Flags;
  // Commands that take flags and the configuration run through `run`; those
  // that take neither and ignore their arguments (help, version) through `print`.
  Result<void> (*Run)(const Context& ctx, const config::Config& cfg, const commandFlags& flags,
                      const Streams& streams);
  void (*Print)(const Streams& streams);
};

Result<void> runServe(const Context& ctx, const config::Config& cfg, const commandFlags&,
                      const Streams&) {
  return server::Run(ctx, cfg);
}
Result<void> runLoginCommand(const Context& ctx, const config::Config& cfg,
                             const commandFlags& flags, const Streams& streams) {
  return runLogin(ctx, cfg, flags.APIKey, streams);
}
Result<void> runLogoutCommand(const Context&, const config::Config& cfg, const commandFlags&,
                              const Streams& streams) {
  return runLogout(cfg, streams);
}
Result<void> runStatusCommand(const Context& ctx, const config::Config& cfg, const commandFlags&,
                              const Streams& streams) {
  return runStatus(ctx, cfg, streams);
}
void printVersion(const Streams& streams) { streams.Out(fmt::format("{}\n", kProgramVersion)); }
void printHelp(const Streams& streams) { streams.Out(helpText()); }

constexpr std::array<boolFlag, 1> kLoginFlags = {{
    {"api-key", "Skip the browser; paste an API key instead.", &commandFlags::APIKey},
}};

// The commands, in the order the help text lists them.
// clang-format off
constexpr std::array<commandEntry, 6> kCommands = {{
    {"serve", {}, "[serve]",
     "Run the MCP server on stdio (default; this is what MCP\n"
     "clients like Claude Code launch).",
     {}, runServe, nullptr},
    {"login", {}, "login",
     "Authenticate with VEXA in your browser and store\n"
     "credentials. Falls back to an API key when no browser\n"
     "login is possible.",
     kLoginFlags, runLoginCommand, nullptr},
    {"logout", {}, "logout", "Remove stored credentials.", {}, runLogoutCommand, nullptr},
    {"status", {}, "status", "Show current auth + connectivity.", {}, runStatusCommand, nullptr},
    {"version", {"-v", "--version"}, "version", "Print the version.", {}, nullptr, printVersion},
    {"help", {"-h", "--help"}, "help", "Show this help.", {}, nullptr, printHelp},
}};
// clang-format on

const commandEntry* findCommand(std::string_view name) {
  for (const commandEntry& command : kCommands) {
    if (command.Name == name) return &command;
    for (std::string_view alias : command.Aliases) {
      if (!alias.empty() && alias == name) return &command;
    }
  }
  return nullptr;
}

// The descriptions start in this column; a longer usage puts its description on the next line.
constexpr size_t kHelpColumn = 23;

void appendUsage(std::string& text, std::string_view usage, std::string_view help) {
  std::string line = fmt::format("  {} {}", kProgramName, usage);
  text += line;
  if (line.size() < kHelpColumn) {
    text.append(kHelpColumn - line.size(), ' ');
  } else {
    text += "\n" + std::string(kHelpColumn, ' ');
  }
  for (size_t start = 0;;) {
    size_t end = help.find('\n', start);
    text += help.substr(start, end == std::string_view::npos ? end : end - start);
    text += '\n';
    if (end == std::string_view::npos) break;
    text.append(kHelpColumn, ' ');
    start = end + 1;
  }
}

// The usage lines of every command and flag in the table.
std::string commandList() {
  std::string text;
  for (const commandEntry& command : kCommands) {
    appendUsage(text, command.Synopsis, command.Help);
    for (const boolFlag& flag : command.Flags) {
      appendUsage(text, fmt::format("{} --{}", command.Synopsis, flag.Name), flag.Help);
    }
  }
  return text;
}

constexpr std::string_view kHelpTemplate =
    "{0} v{1} \u2014 MCP server for VEXA AI Filmmaking\n"
    "\n"
    "Usage:\n"
    "{2}"
    "\n"
    "Options (any subcommand; a flag beats the environment variable):\n"
    "{3}\n"
    "  --api-url URL        Backend base URL          (VEXA_API_URL)\n"
    "  --app-url URL        Dashboard base URL        (VEXA_APP_URL)\n"
    "  --config-dir DIR     Where credentials live    (VEXA_CONFIG_DIR)\n"
    "  --log-level LEVEL    error | warn | info | debug (VEXA_LOG_LEVEL)\n"
    "\n"
    "Environment:\n"
    "{4}\n"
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

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Reports a parse problem the way the flag parser does: its diagnostic, then the help text.
Error parseFailure(const Streams& streams, const std::string& diagnostic) {
  streams.Err(diagnostic + "\n" + helpText());
  return errSilent;
}

}  // namespace

bool IsSilent(const Error& err) { return err.Is(errSilent); }

std::string helpText() {
  return fmt::format(fmt::runtime(kHelpTemplate), kProgramName, kProgramVersion, commandList(),
                     "  --mode MODE          production                (VEXA_MODE)",
                     "  VEXA_MODE            Which VEXA to talk to: production.");
}

Result<bool> parseFlags(const std::string& command, const std::vector<std::string>& args,
                        const Streams& streams) {
  const commandEntry* entry = findCommand(command);
  std::span<const boolFlag> bool_flags;
  if (entry != nullptr) bool_flags = entry->Flags;
  std::array<std::string, kTextFlags.size()> values;
  commandFlags flags;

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
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(parseFailure(streams, "bad flag syntax: " + arg));
    }
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto text = std::find_if(kTextFlags.begin(), kTextFlags.end(),
                             [&](const textFlag& f) { return f.Name == name; });
    if (text != kTextFlags.end()) {
      if (!value) {
        if (i >= args.size())
          return Fail(parseFailure(streams, "flag needs an argument: -" + name));
        value = args[i++];
      }
      values[static_cast<size_t>(text - kTextFlags.begin())] = *value;
      continue;
    }
    auto flag = std::find_if(bool_flags.begin(), bool_flags.end(),
                             [&](const boolFlag& f) { return f.Name == name; });
    if (flag != bool_flags.end()) {
      if (!value) {
        flags.*flag->Value = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) {
        return Fail(parseFailure(
            streams,
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name)));
      }
      flags.*flag->Value = *b;
      continue;
    }
    if (name == "help" || name == "h") {
      streams.Err(helpText());
      return Fail(errSilent);
    }
    return Fail(parseFailure(streams, "flag provided but not defined: -" + name));
  }

  if (i < args.size()) {
    streams.Err(fmt::format("Unexpected argument: {}\n\n", args[i]) + helpText());
    return Fail(errSilent);
  }

  for (size_t k = 0; k < kTextFlags.size(); ++k) {
    if (values[k].empty()) continue;
    auto r = platform::SetEnv(std::string(kTextFlags[k].Env), values[k]);
    if (!r) return Fail(Wrapf(r.error(), "could not apply --{}: {}", kTextFlags[k].Name, r.error()));
  }
  return flags.APIKey;
}

Result<void> Main(const Context& root, const std::vector<std::string>& args,
                  const Streams& streams) {
  log::SetPrefix(kProgramName);
  std::string name = args.empty() ? "serve" : args[0];
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());

  const commandEntry* command = findCommand(name);
  if (command == nullptr) {
    streams.Err(fmt::format("Unknown command: {}\n\n", name) + helpText());
    return Fail(errSilent);
  }
  if (command->Print != nullptr) {
    command->Print(streams);
    return {};
  }
  auto api_key = parseFlags(name, rest, streams);
  if (!api_key) return Fail(api_key.error());
  log::Configure(platform::GetEnv("VEXA_LOG_LEVEL").value_or(""));
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  return command->Run(root, *cfg, commandFlags{*api_key}, streams);
}

int report(const Error& err) {
  if (IsSilent(err)) return 1;
  if (err.Is(auth::ErrNotAuthenticated) || err.Is(auth::ErrWrongBackend) ||
      err.Is(auth::ErrLoginTimedOut) || err.Is(auth::ErrLoginDeclined)) {
    (void)platform::WriteStderr(err.Message() + "\n");
    return 1;
  }
  if (err.Is(ErrCanceled)) return 0;
  (void)platform::WriteStderr(fmt::format("{}: {}\n", kProgramName, err.Message()));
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
