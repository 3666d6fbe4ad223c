/*
 * Sweeps one directory, without descending into others, and deletes files named prefix, digits,
 * suffix; errors end the scan or are ignored.
 */
#include <system_error>

#include "shared/platform/files.h"

namespace vexa::platform {

void RemoveStaleTemporaries(const std::filesystem::path& dir, std::string_view temp_prefix,
                            std::string_view temp_suffix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto name8 = it->path().filename().u8string();
    std::string_view name(reinterpret_cast<const char*>(name8.data()), name8.size());
    // The strict size test keeps prefix and suffix from overlapping and the middle from being
    // empty: with ".t-" and ".json", ".t-.json" is skipped, while ".t-42.json" leaves "42".
    if (name.size() <= temp_prefix.size() + temp_suffix.size() || !name.starts_with(temp_prefix) ||
        !name.ends_with(temp_suffix)) {
      continue;
    }
    // The random part WriteFileAtomic puts in: decimal digits only.
    auto middle = name.substr(temp_prefix.size(), name.size() - temp_prefix.size() - temp_suffix.size());
    if (middle.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace vexa::platform
