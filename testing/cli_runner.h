// Runs the built vexa-mcp as a child process in a clean environment: a scratch
// HOME (USERPROFILE on Windows) and configuration directory, PATH, and only
// the variables a test adds.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "shared/platform/process.h"
#include "testing/scratch_dir.h"

namespace vexa::testing {

struct CLIResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

class CLIRunner {
 public:
  CLIRunner();
  // Sets (or, with an empty optional, removes) a variable for every later run.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void UnsetEnv(const std::string& name) { env_.erase(name); }
  const std::filesystem::path& Home() const { return scratch_.Path(); }
  std::filesystem::path ConfigDir() const { return scratch_.Path() / ".vexa"; }

  // Runs to the end (at most `limit`), feeding `stdin_data` and closing stdin.
  CLIResult Run(const std::vector<std::string>& args, const std::string& stdin_data = "",
                std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Starts the program with all three streams piped, for interactive tests.
  platform::Child Start(const std::vector<std::string>& args) const;

  std::vector<std::string> Environment() const;
  // The built program's path.
  static std::string Binary();
  // The command line that starts it, or a copy of it at `program`: the path,
  // after the emulator that runs it when the tests were cross-built.
  static std::vector<std::string> Command(const std::string& program = Binary());

 private:
  ScratchDir scratch_;
  std::map<std::string, std::string> env_;
};

}  // namespace vexa::testing
