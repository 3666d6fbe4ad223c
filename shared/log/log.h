// The process-wide diagnostic log on standard error.
//
// Each line reads "[prefix] 2026-09-02T15:02:42Z LEVEL [tag] message". Lines
// more verbose than the threshold cost no formatting work. Every line leaves
// in one write, so lines of concurrent tasks never mix within a line.
//
// Thread safety: any thread may log at any time; the lock guards only the
// threshold and the prefix and is never held while formatting or writing.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/core/context.h"

namespace vexa::log {

enum class Level : int { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

// Sets the threshold from a level name (trimmed, any case); unknown names mean info.
void Configure(std::string_view name);
// Sets the prefix; the empty text is ignored.
void SetPrefix(std::string_view prefix);
// True when a line at `level` would be written.
bool Enabled(Level level);

// Attaches a request tag to a context / reads it back ("" when none).
Context WithTag(const Context& ctx, std::string tag);
std::string TagFrom(const Context& ctx);

// Writes one finished line at `level` (no threshold test; used by the templates below).
void Write(Level level, std::string_view tag, std::string_view message);

// Replaces where lines go (standard error by default); for tests. Pass nullptr to restore.
void SetSinkForTesting(std::function<void(std::string_view)> sink);

namespace detail {
template <typename... Args>
void Log(Level level, const Context* ctx, fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(level)) return;
  std::string tag = ctx != nullptr ? TagFrom(*ctx) : std::string();
  Write(level, tag, fmt::format(format, std::forward<Args>(args)...));
}
}  // namespace detail

template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(Level::kError, nullptr, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(Level::kWarn, nullptr, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(Level::kInfo, nullptr, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(Level::kDebug, nullptr, format, std::forward<Args>(args)...);
}
template <typename... Args>
void WarnCtx(const Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(Level::kWarn, &ctx, format, std::forward<Args>(args)...);
}
template <typename... Args>
void InfoCtx(const Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(Level::kInfo, &ctx, format, std::forward<Args>(args)...);
}
template <typename... Args>
void DebugCtx(const Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
  detail::Log(Level::kDebug, &ctx, format, std::forward<Args>(args)...);
}

}  // namespace vexa::log
