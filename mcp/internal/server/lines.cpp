#include "mcp/internal/server/lines.h"

#include <algorithm>
#include <cstring>

namespace vexa::mcp::server {

namespace {
// A buffer that grew past this for one long line is given back once the line is done,
// so a single huge message does not pin its memory for the rest of the session.
constexpr size_t kShrinkAbove = 1024 * 1024;
}  // namespace

lineReader::lineReader(size_t max) : max_(max) { resize(std::min(kReadBufferStart, max_)); }

void lineReader::resize(size_t cap) {
  // new[] without initialisation: untouched pages cost no memory.
  std::unique_ptr<char[]> next(new char[cap]);
  const size_t n = end_ - start_;
  if (n > 0) std::memcpy(next.get(), buf_.get() + start_, n);
  buf_ = std::move(next);
  cap_ = cap;
  scan_ -= start_;
  end_ = n;
  start_ = 0;
}

std::optional<std::string_view> lineReader::Next() {
  auto take = [&](size_t line_end, size_t next_start) {
    std::string_view line(buf_.get() + start_, line_end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = scan_ = next_start;
    return line;
  };
  if (scan_ < end_) {
    const void* lf = std::memchr(buf_.get() + scan_, '\n', end_ - scan_);
    if (lf != nullptr) {
      const auto at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
      return take(at, at + 1);
    }
    scan_ = end_;
  }
  if (eof_ && start_ < end_) return take(end_, end_);
  return std::nullopt;
}

Result<std::span<char>> lineReader::Space() {
  // Make room: move the partial line to the front, then grow if it fills the buffer.
  const size_t pending = end_ - start_;
  if (cap_ > kShrinkAbove && pending <= kReadBufferStart / 2) {
    resize(kReadBufferStart);
  } else if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, pending);
    scan_ -= start_;
    end_ = pending;
    start_ = 0;
  }
  if (end_ == cap_) {
    if (cap_ >= max_) return Fail(Error(kErrLineTooLong));
    resize(std::min(cap_ * 2, max_));
  }
  return std::span<char>(buf_.get() + end_, cap_ - end_);
}

void lineReader::Commit(size_t n) {
  if (n == 0) {
    eof_ = true;
  } else {
    end_ += n;
  }
}

}  // namespace vexa::mcp::server
