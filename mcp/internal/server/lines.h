// The two ends of the stdio transport: a line reader whose buffer grows from
// 64 KiB up to a hard limit of 32 MiB, and a small buffered writer that is
// flushed after every message.
//
// Thread safety: neither class locks. One thread reads; the server serialises
// every use of the writer under its output lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "shared/core/error.h"

namespace vexa::mcp::server {

// Reads at most `size` bytes into `buf`; 0 means the end of the input.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t size)>;
// Writes all of `data`.
using WriteFunc = std::function<Result<void>(std::string_view data)>;

inline constexpr size_t kReadBufferStart = 64 * 1024;
inline constexpr size_t kReadBufferMax = 32 * 1024 * 1024;

// A line that does not fit in the largest read buffer, its line end included.
inline constexpr Sentinel kErrLineTooLong{"line too long: a message may hold at most 33554432 bytes with its line end"};

class lineReader {
 public:
  explicit lineReader(ReadFunc read, size_t max = kReadBufferMax);

  // The next line without its line end (a line feed, and a carriage return
  // right before it); a last line without a line feed counts. nullopt at the end
  // of the input. The view stays valid until the next call. Fails on a read
  // error or a line too long for the buffer, and keeps failing after that.
  Result<std::optional<std::string_view>> Next();

  size_t capacity() const { return cap_; }

 private:
  void resize(size_t cap);

  ReadFunc read_;
  size_t max_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // end of the bytes read
  size_t scan_ = 0;   // bytes before this (from start_) hold no line feed
  bool eof_ = false;
  std::optional<Error> err_;
};

// A 4096-byte buffer in front of a WriteFunc, like Go's bufio.Writer: a write
// larger than the buffer goes straight through, and the first write error is
// kept and returned by every later Flush.
class bufferedWriter {
 public:
  static constexpr size_t kSize = 4096;
  explicit bufferedWriter(WriteFunc write) : write_(std::move(write)) {}

  void Write(std::string_view data);
  Result<void> Flush();

 private:
  WriteFunc write_;
  char buf_[kSize];
  size_t n_ = 0;
  std::optional<Error> err_;
};

}  // namespace vexa::mcp::server
