#include "shared/platform/cmdline.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vexa::platform {

namespace {

// The C runtime's rules: backslashes are literal unless they come before a
// double quote, where each must be doubled and the quote escaped with
// `quote_escape` (a backslash for the C runtime; cmd.exe wants it doubled).
void appendQuotedArg(std::string& out, const std::string& arg, bool quote, char quote_escape) {
  if (quote) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (c == '"') {
      out.append(backslashes, '\\');
      out += quote_escape;
    }
    backslashes = 0;
    out += c;
  }
  if (quote) out.append(backslashes, '\\');
  if (quote) out += '"';
}

bool needsQuotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

// Whether cmd.exe could read anything in `arg` as its own syntax: then the
// argument goes in double quotes.
bool cmdNeedsQuotes(const std::string& arg) {
  if (arg.empty() || arg.back() == '\\') return true;
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) return true;
    if (c < 0x80 && !std::isalnum(c) &&
        std::string_view("#$*+-./:?@\\_").find(static_cast<char>(c)) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Everything else, = and ~ among them (zsh expands a word that begins with
// either), goes in single quotes.
bool shellSafe(unsigned char c) {
  return c < 0x80 && (std::isalnum(c) || std::string_view("%+,-./:@_").find(static_cast<char>(c)) !=
                                             std::string_view::npos);
}

}  // namespace

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    if (i == 0) {
      // The program name ends at the first blank or quote; no escapes apply.
      out += '"' + argv[0] + '"';
      continue;
    }
    appendQuotedArg(out, argv[i], needsQuotes(argv[i]), '\\');
  }
  return out;
}

bool IsBatchFile(const std::string& program) {
  auto dot = program.find_last_of('.');
  if (dot == std::string::npos || program.find_first_of("/\\", dot) != std::string::npos) return false;
  std::string ext = program.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".cmd" || ext == ".bat";
}

Result<std::string> BatchCommandLine(const std::string& cmd, const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error::New("no batch file to run"));
  const std::string& script = argv[0];
  if (script.find('"') != std::string::npos || script.empty() || script.back() == '\\' ||
      script.find_first_of("\r\n", 0) != std::string::npos || script.find('\0') != std::string::npos) {
    return Fail(Errorf("cannot run {} safely through cmd.exe: its path holds a quote, a line break "
                       "or a trailing backslash",
                       script));
  }
  // /d: no AutoRun commands from the registry; /v:OFF: no !delayed! expansion;
  // the whole command after /c sits in one more pair of quotes, which cmd.exe
  // strips.
  std::string out = "\"" + cmd + "\" /e:ON /v:OFF /d /c \"\"" + script + "\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.find_first_of("\r\n") != std::string::npos || arg.find('\0') != std::string::npos) {
      return Fail(Errorf("cannot pass argument {} to {} safely: cmd.exe ends a command at a line break", i,
                         script));
    }
    if (arg.find('%') != std::string::npos) {
      return Fail(Errorf("cannot pass {} to {} safely: cmd.exe would expand the % in it", arg, script));
    }
    out += ' ';
    appendQuotedArg(out, arg, cmdNeedsQuotes(arg), '"');
  }
  out += '"';
  return out;
}

std::string POSIXShellCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    if (!word.empty() && std::all_of(word.begin(), word.end(), shellSafe)) {
      out += word;
      continue;
    }
    out += '\'';
    for (char c : word) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

std::string CmdExeCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    appendQuotedArg(out, word, cmdNeedsQuotes(word), '"');
  }
  return out;
}

}  // namespace vexa::platform
