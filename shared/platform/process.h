// Child processes: started with chosen standard streams, awaited under a
// context (cancelling it kills the child), or left to run on their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::platform {

enum class Stdio { kInherit, kNull, kPipe };

struct ProcessOptions {
  std::vector<std::string> Argv;                 // argv[0] is the program's path
  std::optional<std::vector<std::string>> Env;   // "NAME=value" entries; nullopt inherits ours
  Stdio In = Stdio::kInherit;
  Stdio Out = Stdio::kInherit;
  Stdio Err = Stdio::kInherit;
};

// A running child. Thread safety: one thread at a time per Child.
class Child {
 public:
  Child();
  ~Child();  // kills and reaps a child still running
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;

  static Result<Child> Spawn(const ProcessOptions& options);

  // Writes to the child's standard input (Stdio::kPipe only).
  Result<void> Write(std::string_view data);
  void CloseStdin();
  // Reads what is available from stdout (which=1) or stderr (which=2), waiting
  // at most `timeout`. An empty result with `eof` set means the stream ended.
  Result<std::string> Read(int which, std::chrono::milliseconds timeout, bool* eof);
  // Waits at most `timeout` for the child to end; its exit status, or nullopt.
  // A child ended by a signal reports 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();
  int Pid() const;

 private:
  friend Result<struct ProcessResult> RunProcess(const Context&, const struct ProcessOptions&, std::string_view);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ProcessResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Runs the program to its end, feeding `stdin_data` when options.in is kPipe
// and collecting piped output. Cancelling `ctx` kills the child and returns the
// context's error.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options,
                                 std::string_view stdin_data = {});

// Starts the program and does not wait for it; only a failure to start is reported.
Result<void> StartDetached(const ProcessOptions& options);

// The full path of an executable found on the search path (PATH), or nullopt.
std::optional<std::filesystem::path> LookPath(const std::string& name);

}  // namespace vexa::platform
