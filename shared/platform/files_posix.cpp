#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "shared/core/strings.h"
#include "shared/platform/errno_posix.h"
#include "shared/platform/files.h"

namespace vexa::platform {

namespace {

// A missing file is ErrNotExist, which callers test for on every system.
Error fileError(int err, std::string_view op, const std::filesystem::path& path) {
  Error e = osError(err, op, path);
  if (err == ENOENT) return Error::Wrap(ErrNotExist, e.Message());
  return e;
}

Result<void> mkdirAll(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(fileError(ENOTDIR, "mkdir", dir));
  }
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(fileError(errno, "mkdir", dir));
  return {};
}

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.Exists = true;
  s.Device = static_cast<std::uint64_t>(st.st_dev);
  s.Inode = static_cast<std::uint64_t>(st.st_ino);
  s.Size = static_cast<std::uint64_t>(st.st_size);
#ifdef __APPLE__
  s.ModifiedNs =
      static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  s.ModifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
  return s;
}

std::string randomPart() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^
                                          static_cast<uint64_t>(::getpid()) << 32);
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fileError(errno, "open", path));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Fail(fileError(err, "read", path));
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    FileInfo* info) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(fileError(errno, "open", path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fileError(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) {
    return Fail(
        Error::Wrap(ErrNotRegular, fmt::format("read {}: not a regular file", path.string())));
  }
  auto too_large = [&] {
    return Fail(Error::Wrap(
        ErrTooLarge, fmt::format("read {}: larger than {}", path.string(), SizeText(max_bytes))));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // The size can change while we read (and some files report none), so the
  // limit is also kept while reading.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Fail(fileError(errno, "read", path));
    }
  }
  if (info != nullptr) {
    info->OthersMayAccess = (st.st_mode & 077) != 0;
    info->Stamp = stampOf(st);
  }
  return out;
}

Result<FileStamp> StatFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return Fail(fileError(errno, "stat", path));
  }
  return stampOf(st);
}

Result<void> RestrictToOwner(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return Fail(fileError(errno, "chmod", path));
  return {};
}

Result<void> WriteFileAtomic(const std::filesystem::path& target, std::string_view data,
                             std::string_view temp_prefix, std::string_view temp_suffix) {
  auto dir = target.parent_path();
  if (auto r = mkdirAll(dir); !r) return r;

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    temp = dir / fmt::format("{}{}{}", temp_prefix, randomPart(), temp_suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(fileError(errno, "open", temp));
  }
  if (fd < 0) return Fail(fileError(EEXIST, "open", temp));
  struct Cleanup {
    const std::filesystem::path& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{temp};

  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(fileError(err, "chmod", temp));
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(fileError(err, "write", temp));
    }
    off += static_cast<size_t>(n);
  }
  // Flush before the rename so a power loss cannot expose an empty file under the final name.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(fileError(err, "sync", temp));
  }
  if (::close(fd) != 0) return Fail(fileError(errno, "close", temp));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return Fail(osError(err, fmt::format("rename {} {}", temp.string(), target.string())));
  }
  // Make the rename itself durable; failure here changes nothing already visible.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (::chmod(target.c_str(), 0600) != 0) return Fail(fileError(errno, "chmod", target));
  return {};
}

Result<void> MakeDirectories(const std::filesystem::path& dir) { return mkdirAll(dir); }

Result<bool> IsOwnerOnly(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(fileError(errno, "stat", path));
  return (st.st_mode & 077) == 0;
}

Result<bool> RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(fileError(errno, "remove", path));
}

}  // namespace vexa::platform
