// Captures the diagnostic log's lines for the lifetime of the object, at the
// level given, and restores standard error and the info threshold afterwards;
// the one log capture of every test.
//
// Thread safety: lines may arrive from any thread; Lines() takes a snapshot.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/log/log.h"

namespace vexa::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view level = "debug") {
    log::Configure(level);
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSinkForTesting(nullptr);
    log::Configure("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Forgets the lines captured so far.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Every line joined, for substring checks.
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  // The number of lines containing `text`.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits, at most `timeout`, for a line containing `text` (logged from another thread).
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Count(text) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vexa::testing
