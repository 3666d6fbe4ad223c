// The command line: the command table, which drives dispatch, flag checking
// and the help text's list of commands; flag parsing; the help and version
// texts; and the one place that turns an error into an exit status.
//
// Runs on the main thread before any command starts; not meant for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "mcp/internal/cli/streams.h"
#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::mcp::cli {

// Returned by code that has already told the user what went wrong: the
// process exits with status 1 and prints nothing more.
inline constexpr Sentinel errSilent{""};
bool IsSilent(const Error& err);

// Runs the process: root context cancelled by interrupt/termination, Main,
// report. Returns the exit status.
int Entry(int argc, char** argv);

// Dispatches one command through the command table. `args` excludes the
// program name; no arguments runs `serve`. Flags are copied into the
// environment before the configuration is loaded from it.
Result<void> Main(const Context& root, const std::vector<std::string>& args,
                  const Streams& streams = Streams::Stdio());

// Parses the flags of `command`, copies the text flags into the environment
// and returns the value of --api-key (false for commands without it). A parse
// failure has been reported through `streams` and is errSilent.
Result<bool> parseFlags(const std::string& command, const std::vector<std::string>& args,
                        const Streams& streams = Streams::Stdio());

// The help text.
std::string helpText();

// Prints what the user must see for `err` and returns the exit status.
int report(const Error& err);

}  // namespace vexa::mcp::cli
