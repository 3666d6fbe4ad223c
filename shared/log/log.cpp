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
struct tagKey {};
const tagKey kTagKey{};

const std::map<std::string, Level, std::less<>>& levels() {
  static const std::map<std::string, Level, std::less<>> levels = {
      {"error", Level::kError}, {"warn", Level::kWarn}, {"info", Level::kInfo}, {"debug", Level::kDebug}};
  return levels;
}

struct state {
  std::mutex Mu;
  Level Threshold = Level::kInfo;
  std::string Prefix = "vexa-mcp";
  std::function<void(std::string_view)> Sink;
};

state& get() {
  static state s;
  return s;
}

std::string_view label(Level level) {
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
  auto it = levels().find(key);
  Level level = it == levels().end() ? Level::kInfo : it->second;
  auto& s = get();
  std::lock_guard lock(s.Mu);
  s.Threshold = level;
}

void SetPrefix(std::string_view prefix) {
  if (prefix.empty()) return;
  auto& s = get();
  std::lock_guard lock(s.Mu);
  s.Prefix = std::string(prefix);
}

bool Enabled(Level level) {
  auto& s = get();
  std::lock_guard lock(s.Mu);
  return static_cast<int>(level) <= static_cast<int>(s.Threshold);
}

Context WithTag(const Context& ctx, std::string tag) { return WithValue(ctx, &kTagKey, std::move(tag)); }

std::string TagFrom(const Context& ctx) {
  const auto* tag = ctx.Value<std::string>(&kTagKey);
  return tag != nullptr ? *tag : std::string();
}

void Write(Level level, std::string_view tag, std::string_view message) {
  auto& s = get();
  std::string prefix;
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(s.Mu);
    prefix = s.Prefix;
    sink = s.Sink;
  }
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string line = fmt::format("[{}] {:%Y-%m-%dT%H:%M:%SZ} {}{} {}\n", prefix, fmt::gmtime(now), label(level),
                                 tag.empty() ? std::string() : fmt::format(" [{}]", tag), message);
  if (sink) {
    sink(line);
  } else {
    (void)platform::WriteStderr(line);
  }
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  auto& s = get();
  std::lock_guard lock(s.Mu);
  s.Sink = std::move(sink);
}

}  // namespace vexa::log
