// Captures the diagnostic log's lines for the lifetime of the object, at the
// level given, and restores standard error and the info threshold afterwards.
//
// Thread safety: lines may arrive from any thread; Lines() takes a snapshot.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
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
  // Every line joined, for substring checks.
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vexa::testing
