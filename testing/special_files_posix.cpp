/*
 * Creates FIFOs and symbolic links through the operating system, reporting failure, such as an
 * already existing path, as false.
 */
#include <sys/stat.h>

#include "testing/special_files.h"

namespace vexa::testing {

bool MakeFIFO(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
}

}  // namespace vexa::testing
