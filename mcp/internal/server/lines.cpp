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

std::optional<Line> lineReader::Next() {
  if (tooLong_) {
    tooLong_ = false;
    return Line{{}, true};
  }
  auto take = [&](size_t line_end, size_t next_start) {
    std::string_view line(buf_.get() + start_, line_end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = scan_ = next_start;
    return line;
  };
  while (scan_ < end_) {
    const void* lf = std::memchr(buf_.get() + scan_, '\n', end_ - scan_);
    if (lf == nullptr) {
      scan_ = end_;
      break;
    }
    const auto at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
    if (skipping_) {
      // The end of the line that was dropped; what follows is the next one.
      skipping_ = false;
      start_ = scan_ = at + 1;
      continue;
    }
    return Line{take(at, at + 1)};
  }
  if (skipping_) {
    start_ = scan_ = end_;  // nothing of it is kept
    return std::nullopt;
  }
  if (eof_ && start_ < end_) return Line{take(end_, end_)};
  return std::nullopt;
}

std::span<char> lineReader::Space() {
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
    if (cap_ >= max_) {
      // Too long to hold: drop it and skip the rest as it arrives.
      skipping_ = true;
      tooLong_ = true;
      start_ = scan_ = end_ = 0;
      resize(std::min(kReadBufferStart, max_));
    } else {
      resize(std::min(cap_ * 2, max_));
    }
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
