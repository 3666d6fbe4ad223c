#include "shared/log/log.h"

#include <fmt/chrono.h>

#include <chrono>
#include <map>
#include <mutex>

#include "shared/core/strings.h"
#include "shared/platform/stdio.h"

namespace vexa::log {

namespace {

// The name of the tag's key is private to this file, so no other code can read or forge it.
struct TagKey {};
const TagKey kTagKey{};

const std::map<std::string, Level, std::less<>>& Levels() {
  static const std::map<std::string, Level, std::less<>> levels = {
      {"error", Level::kError}, {"warn", Level::kWarn}, {"info", Level::kInfo}, {"debug", Level::kDebug}};
  return levels;
}

struct State {
  std::mutex mu;
  Level threshold = Level::kInfo;
  std::string prefix = "vexa-mcp";
  std::function<void(std::string_view)> sink;
};

State& Get() {
  static State s;
  return s;
}

std::string_view Label(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

void Configure(std::string_view name) {
  auto key = ToLower(TrimSpace(name));
  auto it = Levels().find(key);
  Level level = it == Levels().end() ? Level::kInfo : it->second;
  auto& s = Get();
  std::lock_guard lock(s.mu);
  s.threshold = level;
}

void SetPrefix(std::string_view prefix) {
  if (prefix.empty()) return;
  auto& s = Get();
  std::lock_guard lock(s.mu);
  s.prefix = std::string(prefix);
}

bool Enabled(Level level) {
  auto& s = Get();
  std::lock_guard lock(s.mu);
  return static_cast<int>(level) <= static_cast<int>(s.threshold);
}

Context WithTag(const Context& ctx, std::string tag) { return WithValue(ctx, &kTagKey, std::move(tag)); }

std::string TagFrom(const Context& ctx) {
  const auto* tag = ctx.Value<std::string>(&kTagKey);
  return tag != nullptr ? *tag : std::string();
}

void Write(Level level, std::string_view tag, std::string_view message) {
  auto& s = Get();
  std::string prefix;
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(s.mu);
    prefix = s.prefix;
    sink = s.sink;
  }
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string line = fmt::format("[{}] {:%Y-%m-%dT%H:%M:%SZ} {}{} {}\n", prefix, fmt::gmtime(now), Label(level),
                                 tag.empty() ? std::string() : fmt::format(" [{}]", tag), message);
  if (sink) {
    sink(line);
  } else {
    (void)platform::WriteStderr(line);
  }
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  auto& s = Get();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace vexa::log
