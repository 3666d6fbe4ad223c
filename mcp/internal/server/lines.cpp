#include "mcp/internal/server/lines.h"

#include <algorithm>
#include <cstring>

namespace vexa::mcp::server {

namespace {
// A buffer that grew past this for one long line is given back once the line is done,
// so a single huge message does not pin its memory for the rest of the session.
constexpr size_t kShrinkAbove = 1024 * 1024;
}  // namespace

lineReader::lineReader(ReadFunc read, size_t max) : read_(std::move(read)), max_(max) {
  resize(std::min(kReadBufferStart, max_));
}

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

Result<std::optional<std::string_view>> lineReader::Next() {
  if (err_) return Fail(*err_);
  auto take = [&](size_t line_end, size_t next_start) {
    std::string_view line(buf_.get() + start_, line_end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = scan_ = next_start;
    return line;
  };
  for (;;) {
    if (scan_ < end_) {
      const void* lf = std::memchr(buf_.get() + scan_, '\n', end_ - scan_);
      if (lf != nullptr) {
        const auto at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
        return take(at, at + 1);
      }
      scan_ = end_;
    }
    if (eof_) {
      if (start_ < end_) return take(end_, end_);
      return std::optional<std::string_view>();
    }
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
        err_ = Error(kErrLineTooLong);
        return Fail(*err_);
      }
      resize(std::min(cap_ * 2, max_));
    }
    auto n = read_(buf_.get() + end_, cap_ - end_);
    if (!n) {
      err_ = n.error();
      return Fail(*err_);
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

void bufferedWriter::Write(std::string_view data) {
  while (data.size() > kSize - n_ && !err_) {
    if (n_ == 0) {
      if (auto r = write_(data); !r) err_ = r.error();
      return;
    }
    const size_t k = kSize - n_;
    std::memcpy(buf_ + n_, data.data(), k);
    n_ += k;
    data.remove_prefix(k);
    (void)Flush();
  }
  if (err_) return;
  std::memcpy(buf_ + n_, data.data(), data.size());
  n_ += data.size();
}

Result<void> bufferedWriter::Flush() {
  if (err_) return Fail(*err_);
  if (n_ == 0) return {};
  if (auto r = write_(std::string_view(buf_, n_)); !r) {
    err_ = r.error();
    return Fail(*err_);
  }
  n_ = 0;
  return {};
}

}  // namespace vexa::mcp::server
