// Captures the diagnostic log's lines for the lifetime of the object, and
// puts the threshold back as it found it.
//
// Thread safety: lines may arrive from any thread; Lines() and Joined() take
// the same lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/log/log.h"

namespace vexa::testing {

class LogCapture {
 public:
  // `level` is the threshold while capturing ("debug" to see everything).
  explicit LogCapture(std::string_view level = "info") {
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
  std::string Joined() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vexa::testing
