// Command lines: how an argument vector becomes one string, for a program to
// start (CreateProcess on Windows) or for a person to paste into a shell.
//
// Ordinary Windows programs split their command line with the Microsoft C
// runtime's rules (CommandLineToArgvW). Batch files (.cmd, .bat; the npm
// install of Claude Code is `claude.cmd`) run through cmd.exe, which also
// treats & | < > ^ ( ) as operators and expands %VARIABLES% anywhere in its
// command line, quoted or not. BatchCommandLine builds a cmd.exe command line
// under which every argument reaches the script as written:
//   - an argument holding anything but letters, digits and # $ * + - . / : ? @ \ _
//     (or non-ASCII text) is put in double quotes, so cmd.exe's operators stay
//     literal; a double quote inside it is doubled, which both cmd.exe and the
//     C runtime read as one literal quote;
//   - % cannot be made literal on a cmd.exe command line (^ does not work
//     inside quotes, %% only in batch files, and tricks with empty
//     substrings depend on how a given cmd.exe scans), so an argument holding
//     % is refused rather than risk a %VARIABLE% being expanded;
//   - an argument holding a line break or NUL cannot be passed at all (cmd.exe
//     ends the command there) and is refused, as is a script path holding a
//     double quote or ending in a backslash.
//
// ShellCommandLine is the line to show a person who is to run a command by
// hand: quoted for a POSIX shell on Linux and macOS, and for Command Prompt on
// Windows, with the same quoting as a batch file's arguments, because the
// hosts' command-line tools are batch files there (npm installs them as
// `claude.cmd` and the like) and so the line passes through cmd.exe however
// it is typed.
//
// Pure string functions; all but ShellCommandLine are compiled on every OS so
// they are tested everywhere.
#pragma once

#include <string>
#include <vector>

#include "shared/core/error.h"

namespace vexa::platform {

// The command line for a normal Windows program (UTF-8), argv[0] included.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

// True when Windows would run `program` through cmd.exe (.cmd or .bat).
bool IsBatchFile(const std::string& program);

// The command line for `cmd` (the path of cmd.exe) running the batch file
// argv[0] with argv[1..]: cmd /e:ON /v:OFF /d /c ""script" args...".
Result<std::string> BatchCommandLine(const std::string& cmd, const std::vector<std::string>& argv);

// The line that runs argv when pasted into a POSIX shell (sh, bash, zsh): a
// word holding anything but letters, digits and % + , - . / : @ _ is put in
// single quotes, inside which the shell takes every character as written, and
// a single quote in it is written '\'' (close the quotes, an escaped quote,
// open them again). An empty word is ''.
std::string POSIXShellCommandLine(const std::vector<std::string>& argv);

// The line that runs argv when pasted into Command Prompt: each word quoted
// as BatchCommandLine quotes an argument. Nothing can be refused here, so a %
// is left as written; Command Prompt then expands a %NAME% in it when NAME is
// a variable it has.
std::string CmdExeCommandLine(const std::vector<std::string>& argv);

// The line a user of this system's usual shell pastes to run argv:
// POSIXShellCommandLine on Linux and macOS, CmdExeCommandLine on Windows.
std::string ShellCommandLine(const std::vector<std::string>& argv);

}  // namespace vexa::platform
