// The input side of the stdio transport: a line buffer that the event loop
// reads into whenever the input is ready and takes whole lines out of. It
// starts at 64 KiB and grows as a line needs, up to a hard limit of 32 MiB
// (jsonrpc::kMaxMessageBytes).
//
// Thread safety: none; it belongs to the loop's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "shared/jsonrpc/wire.h"

namespace vexa::mcp::server {

inline constexpr size_t kReadBufferStart = 64 * 1024;

// One line taken from the reader.
struct Line {
  std::string_view Text;
  // The line did not fit in the largest buffer, its line end included: its
  // bytes were dropped unread and `text` is empty. Reported as soon as the
  // buffer is full, before the rest of the line has arrived.
  bool TooLong = false;
};

class lineReader {
 public:
  explicit lineReader(size_t max = jsonrpc::kMaxMessageBytes);

  // The next complete line without its line end (a line feed, and a carriage
  // return right before it), or nullopt when the buffer holds no complete line
  // (after the end of the input, a last line without a line feed counts). The
  // view stays valid until the next call of any method.
  std::optional<Line> Next();
  // Room to read into, after the partial line is moved to the front and the
  // buffer grown if the line fills it. A line too long for the largest buffer
  // is dropped (see Line::tooLong) and what is left of it is skipped as it
  // arrives, so it never holds more memory than that.
  std::span<char> Space();
  // `n` bytes were read into Space(); 0 means the input has ended.
  void Commit(size_t n);
  bool Ended() const { return eof_; }

  size_t Capacity() const { return cap_; }

 private:
  void resize(size_t cap);

  size_t max_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // end of the bytes read
  size_t scan_ = 0;   // bytes before this (from start_) hold no line feed
  bool eof_ = false;
  bool skipping_ = false;  // dropping the rest of a line that was too long
  bool tooLong_ = false;   // a dropped line not yet reported
};

}  // namespace vexa::mcp::server
