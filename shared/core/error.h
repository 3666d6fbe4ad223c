// Error values shared by every module.
//
// An Error is immutable and cheap to copy: a message for people, an optional
// wrapped cause (Go's "%w"), an optional sentinel identity and an optional
// typed payload. `Is` follows the chain of causes, so a sentinel stays
// recognisable however many layers add context. Text that is only embedded
// (Go's "%v") is part of the message and is not reachable as a cause.
//
// Thread safety: Error values may be shared freely between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace vexa {

// A named error value compared by identity: its address. Declare one as
// `inline constexpr Sentinel ErrX{"text"};` and test with `err.Is(ErrX)`.
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// Base for structured data an error may carry (for example an HTTP status);
// found again with Error::As<T>().
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  // The sentinel itself, as an error.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor)

  // A plain error with a message and no cause.
  static Error New(std::string message);
  // `message` is the whole text; `cause` stays reachable through Is/As/Cause.
  static Error Wrap(Error cause, std::string message);
  // An error that reports an operating-system failure.
  static Error FromCode(std::error_code code, std::string message);
  // Attaches a payload to a new error (message and cause as given).
  static Error WithPayload(std::shared_ptr<const ErrorPayload> payload, std::string message,
                           const Error* cause = nullptr);

  const std::string& Message() const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const;
  // The OS error code of the first error in the chain that has one.
  std::error_code Code() const;

  // True when this error or any error it wraps is `sentinel`.
  bool Is(const Sentinel& sentinel) const;
  // True when this error or any error it wraps is the very same value as `other`.
  bool Is(const Error& other) const;

  // The first payload of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const auto* p = dynamic_cast<const T*>(e->payload())) return p;
    }
    return nullptr;
  }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const ErrorPayload* payload() const;

  std::shared_ptr<const Impl> impl_;
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// Formats a new error without a cause (Go's fmt.Errorf without %w).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a new error that wraps `cause` (Go's fmt.Errorf with %w). The format
// decides where the cause's text goes; pass the cause again as an argument for
// that, e.g. Wrapf(err, "could not remove {}: {}", path, err).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vexa

template <>
struct fmt::formatter<vexa::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vexa::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
