// Process environment and facts about the user and the machine.
//
// Thread safety: GetEnv and the facts may be read from any thread. SetEnv and
// UnsetEnv change the process's environment, which other threads (and getenv
// inside libraries such as libcurl) read without a lock: call them only before
// other threads start, or in tests under EnvGuard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/core/error.h"

namespace vexa::platform {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
// Sets the variable in this process's environment (inherited by children).
Result<void> SetEnv(const std::string& name, const std::string& value);
// Removes the variable from this process's environment.
void UnsetEnv(const std::string& name);
// The user's home directory ($HOME on POSIX, the user profile on Windows).
std::optional<std::filesystem::path> HomeDir();
std::optional<std::string> HostName();
// The numeric user id; -1 where the platform has none.
std::int64_t UserID();
// The absolute path of the running executable.
Result<std::filesystem::path> ExecutablePath();

}  // namespace vexa::platform
