#include "shared/core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vexa {

namespace {
enum reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

struct Context::CancelState {
  std::stop_source Source;
  std::atomic<int> Reason{kNone};
  std::optional<Clock::time_point> Deadline;
  std::shared_ptr<CancelState> Parent;  // keeps the parent's callback target alive
  std::optional<std::stop_callback<std::function<void()>>> Link;

  void Cancel(int why) {
    int expected = kNone;
    if (Reason.compare_exchange_strong(expected, why)) Source.request_stop();
  }
};

namespace {

// One thread fires every deadline of the process at its time.
class deadlineTimer {
 public:
  static deadlineTimer& Get() {
    // Never destroyed: on Windows, ending the process kills every other thread
    // before static destructors run, possibly inside a lock that stopping and
    // joining the timer thread would then wait for forever.
    static deadlineTimer* timer = new deadlineTimer;
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::CancelState> state) {
    {
      std::lock_guard lock(mu_);
      entries_.emplace(when, std::move(state));
      ++generation_;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    }
    cv_.notify_one();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        // An earlier deadline may arrive while waiting: wake on every addition and look again.
        auto seen = generation_;
        cv_.wait_until(lock, st, first->first, [&] { return generation_ != seen; });
        continue;
      }
      auto state = first->second.lock();
      entries_.erase(first);
      if (state) {
        lock.unlock();
        state->Cancel(kDeadline);
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::CancelState>> entries_;
  uint64_t generation_ = 0;
  std::jthread thread_;
};

}  // namespace

std::stop_token Context::StopToken() const {
  return cancel_ ? cancel_->Source.get_token() : std::stop_token();
}

bool Context::Done() const { return cancel_ && cancel_->Reason.load() != kNone; }

std::optional<Error> Context::Err() const {
  if (!cancel_) return std::nullopt;
  switch (cancel_->Reason.load()) {
    case kCanceled:
      return Error(ErrCanceled);
    case kDeadline:
      return Error(ErrDeadlineExceeded);
    default:
      return std::nullopt;
  }
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->Deadline : std::nullopt;
}

bool Context::SleepFor(Clock::duration d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto token = StopToken();
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(kCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::CancelState>();
  state->Parent = parent.cancel_;
  if (parent.cancel_) {
    state->Deadline = parent.cancel_->Deadline;
    Context::CancelState* raw = state.get();
    Context::CancelState* up = parent.cancel_.get();
    // Runs at once when the parent is already done.
    state->Link.emplace(parent.cancel_->Source.get_token(),
                        std::function<void()>([raw, up] { raw->Cancel(up->Reason.load()); }));
  }
  Context ctx;
  ctx.cancel_ = state;
  ctx.values_ = parent.values_;
  return {ctx, CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = ctx.cancel_;
  if (state->Deadline && *state->Deadline <= deadline) return {ctx, cancel};
  state->Deadline = deadline;
  if (deadline <= Context::Clock::now()) {
    state->Cancel(kDeadline);
  } else {
    deadlineTimer::Get().Add(deadline, state);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  Context ctx = parent;
  ctx.values_ = std::make_shared<const Context::ValueNode>(
      Context::ValueNode{parent.values_, key, std::move(value)});
  return ctx;
}

}  // namespace vexa
