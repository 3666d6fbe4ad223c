// Sets environment variables for one test and restores the earlier values at the end.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/platform/env.h"

namespace vexa::testing {

class EnvGuard {
 public:
  // Every variable named here starts unset unless given a value.
  explicit EnvGuard(std::initializer_list<std::string> clear = {}) {
    for (const auto& name : clear) Unset(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        (void)platform::SetEnv(it->first, *it->second);
      } else {
        platform::UnsetEnv(it->first);
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value) {
    save(name);
    (void)platform::SetEnv(name, value);
  }
  void Unset(const std::string& name) {
    save(name);
    platform::UnsetEnv(name);
  }

 private:
  void save(const std::string& name) { saved_.emplace_back(name, platform::GetEnv(name)); }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vexa::testing
