#include "testing/acceptor.h"

#include <chrono>

namespace vexa::testing {

namespace {

// How often the accepting thread looks at the flag.
constexpr auto kSlice = std::chrono::milliseconds(50);

}  // namespace

bool Acceptor::Start(std::function<void(rawsock::Handle)> serve) {
  serve_ = std::move(serve);
  int port = -1;
  listener_ = rawsock::ListenLoopback(&port);
  if (listener_ == rawsock::kInvalid) return false;
  port_ = port;
  thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void Acceptor::Stop() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  if (listener_ != rawsock::kInvalid) rawsock::Close(listener_);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Acceptor::acceptLoop() {
  while (!stopping_.load()) {
    const rawsock::Handle socket = rawsock::Accept(listener_, kSlice);
    if (socket == rawsock::kInvalid) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, socket] { serve_(socket); });
  }
}

}  // namespace vexa::testing
