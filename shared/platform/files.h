// File operations with portable error identities.
//
// Errors carry the OS error code; a missing file is recognisable on every OS
// with err.Is(ErrNotExist).
//
// Thread safety: free functions without shared state; concurrent writers of
// one path with WriteFileAtomic each leave a whole file (the last rename wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::platform {

inline constexpr Sentinel ErrNotExist{"file does not exist"};
inline constexpr Sentinel ErrNotRegular{"not a regular file"};
inline constexpr Sentinel ErrTooLarge{"file too large"};

// The whole content of the file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// One version of a file as the OS describes it without reading it: which
// file its name leads to (device and inode; volume and file index on
// Windows), its size and when it was last written. Replacing a file by a
// rename, as WriteFileAtomic does, always gives a new stamp.
struct FileStamp {
  bool Exists = false;
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint64_t Size = 0;
  std::int64_t ModifiedNs = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of what `path` names now, links followed; `exists` is false when
// nothing is there. One look at the file system, no read.
Result<FileStamp> StatFile(const std::filesystem::path& path);

// What ReadRegularFile saw of the file besides its content.
struct FileInfo {
  // Someone but the owner may open the file: group or other permission bits
  // on POSIX; on Windows no access list, or an entry that grants anyone but
  // the current user.
  bool OthersMayAccess = false;
  // The version read.
  FileStamp Stamp;
};

// The whole content of a file this program keeps (credentials, caches), read
// so that whatever has been put in its place cannot stall or swamp the
// caller: it is opened without blocking, and anything but a regular file (a
// FIFO, a device, a directory) is refused at once with ErrNotRegular, as is
// a file over `max_bytes` with ErrTooLarge, before its content is read.
// Symbolic links are followed. `info`, when given, is filled on success.
Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    FileInfo* info = nullptr);

// Takes every access but the owner's away from an existing file: mode 0600
// on POSIX, the owner-only access list WriteFileAtomic gives on Windows.
Result<void> RestrictToOwner(const std::filesystem::path& path);

// Replaces `target` with `data` so that readers see either the old or the new
// file, never a mix, even across a power loss: the directory (and missing
// parents) is created owner-only, the bytes go to a new, exclusively created
// temporary file named `temp_prefix` + random + `temp_suffix` in the same
// directory, which is made owner-only, flushed to disk and renamed over the
// target; the target is then made owner-only again. The temporary name never
// survives the call.
Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view data,
                             std::string_view temp_prefix, std::string_view temp_suffix);

// Removes what a WriteFileAtomic killed halfway left in `dir`: files named
// `temp_prefix`, a random part of decimal digits and `temp_suffix`, which
// may hold whole secrets. Only a caller that knows no other writer is at work
// in `dir` (one holding the writers' lock) may call it. Best effort: what
// cannot be removed stays.
void RemoveStaleTemporaries(const std::filesystem::path& dir, std::string_view temp_prefix,
                            std::string_view temp_suffix);

// True when only the current user has any access to `path`: no group or
// other permission bits on POSIX; on Windows a protected access list (nothing
// inherited) whose entries all grant the current user.
Result<bool> IsOwnerOnly(const std::filesystem::path& path);

// Creates `dir` and any missing parents owner-only (mode 0700, or the
// owner-only access list on Windows); an existing directory is left as it is.
Result<void> MakeDirectories(const std::filesystem::path& dir);

// Removes the file: true when it was removed, false when there was none.
Result<bool> RemoveFile(const std::filesystem::path& path);

}  // namespace vexa::platform
