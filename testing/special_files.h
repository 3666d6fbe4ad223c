// Odd things to put where a test expects a file: a FIFO (named pipe) and a
// symbolic link, made where the OS and the test's privileges allow.
#pragma once

#include <filesystem>

namespace vexa::testing {

// Creates a FIFO at `path`; false where the OS has none (Windows).
bool MakeFIFO(const std::filesystem::path& path);
// Creates a symbolic link at `link` to `target`; false where that is not
// allowed (Windows without the privilege).
bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace vexa::testing
