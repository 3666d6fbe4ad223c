// A fresh temporary directory per test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::testing {

// The names of the entries of `dir` that begin with `prefix`: what a write
// through a temporary file of that prefix left behind.
std::vector<std::string> Leftovers(const std::filesystem::path& dir, std::string_view prefix);

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vexa::testing
