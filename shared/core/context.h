// Cancellation contexts, after Go's context package, built on std::stop_token.
//
// A Context is a cheap, copyable handle. Cancelling a context cancels every
// context derived from it. A deadline fires actively from one timer thread, so
// a wait blocked on the stop token wakes the moment the deadline passes. A
// blocking call registers a short std::stop_callback on StopToken() that makes
// it return (wake a poll, shut a socket) and then reports Err().
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "shared/core/error.h"

namespace vexa {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // Becomes stop-requested when the context is cancelled or its deadline passes.
  std::stop_token StopToken() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under `key` by WithValue, or nullptr (also when it holds another type).
  template <typename T>
  const T* Value(const void* key) const {
    for (const ValueNode* n = values_.get(); n != nullptr; n = n->Parent.get()) {
      if (n->Key == key) return std::any_cast<T>(&n->Value);
    }
    return nullptr;
  }

  // Waits until the duration has passed (true) or the context is done (false).
  bool SleepFor(Clock::duration d) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend Context WithValue(const Context&, const void*, std::any);

 public:
  struct CancelState;  // defined in context.cpp

 private:
  struct ValueNode {
    std::shared_ptr<const ValueNode> Parent;
    const void* Key;
    std::any Value;
  };
  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const ValueNode> values_;
};

// Cancels the context it was made with; safe to call many times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit CancelFunc(std::shared_ptr<Context::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace vexa
