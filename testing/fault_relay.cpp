#include "testing/fault_relay.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "testing/black_hole.h"

namespace vexa::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);

}  // namespace

// One relayed connection: the client's end (down) and the server's (up).
// Its sockets are closed by the last of its two pumps to stop, so that
// neither is closed while the other still uses it.
struct FaultRelay::Link {
  rawsock::Handle down = rawsock::kInvalid;
  rawsock::Handle up = rawsock::kInvalid;
  std::atomic<bool> dead{false};   // black-holed: nothing passes any more
  std::atomic<bool> ended{false};  // one side closed: the other pump stops too
  std::atomic<int> pumping{2};
  bool closed = false;  // by the last pump, or at Stop for a black-holed link
};

FaultRelay::FaultRelay(int target_port, std::chrono::milliseconds one_way_delay)
    : target_(target_port), delay_(one_way_delay) {
  listener_ = rawsock::ListenLoopback(&port_);
  if (listener_ == rawsock::kInvalid) {
    port_ = -1;
    return;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultRelay::~FaultRelay() { Stop(); }

std::string FaultRelay::URL(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void FaultRelay::acceptLoop() {
  while (!stopping_.load()) {
    const rawsock::Handle down = rawsock::Accept(listener_, kPoll);
    if (down == rawsock::kInvalid) continue;
    const rawsock::Handle up = rawsock::ConnectLoopback(target_);
    if (up == rawsock::kInvalid) {
      rawsock::CloseWithReset(down);
      continue;
    }
    ++accepted_;
    // A relay must not hold a piece back to fill a segment: that would add
    // the peer's delayed acknowledgement to the delay it injects.
    rawsock::SetNoDelay(down);
    rawsock::SetNoDelay(up);
    auto link = std::make_shared<Link>();
    link->down = down;
    link->up = up;
    std::lock_guard lock(mu_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { pump(link, true); });
    threads_.emplace_back([this, link] { pump(link, false); });
  }
}

// Moves what arrives on one end to the other, each piece `delay_` after it
// arrived, until either end closes (then both are closed, in order) or the
// link is black-holed (then it stops touching both).
void FaultRelay::pump(std::shared_ptr<Link> link, bool upstream) {
  const rawsock::Handle from = upstream ? link->down : link->up;
  const rawsock::Handle to = upstream ? link->up : link->down;
  std::deque<std::pair<Clock::time_point, std::string>> due;
  bool closed = false;
  while (!stopping_.load() && !link->dead.load() && !link->ended.load()) {
    auto wait = kPoll;
    if (!due.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(due.front().first - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), kPoll);
    }
    if (!closed) {
      auto got = rawsock::Receive(from, wait);
      if (got && got->empty()) {
        closed = true;
      } else if (got) {
        due.emplace_back(Clock::now() + delay_, std::move(*got));
      }
    } else if (due.empty()) {
      break;
    } else {
      std::this_thread::sleep_for(wait);
    }
    if (link->dead.load()) break;
    while (!due.empty() && due.front().first <= Clock::now()) {
      if (!rawsock::SendAll(to, due.front().second)) {
        closed = true;
        due.clear();
        break;
      }
      due.pop_front();
    }
  }
  // A black-holed link stays open, silent, until the relay stops. Closing
  // under the lock keeps BlackHoleEstablished off a socket being closed.
  std::lock_guard lock(mu_);
  link->ended.store(true);
  if (--link->pumping == 0 && !link->dead.load()) {
    link->closed = true;
    rawsock::Close(link->down);
    rawsock::Close(link->up);
  }
}

bool FaultRelay::BlackHoleEstablished() {
  std::lock_guard lock(mu_);
  bool all = true;
  for (const auto& link : links_) {
    if (link->ended.load() || link->dead.load()) continue;
    if (!DropEverythingArriving(link->down)) all = false;
    link->dead.store(true);
  }
  return all;
}

void FaultRelay::Stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::thread> threads;
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    links.swap(links_);
  }
  for (auto& t : threads) t.join();
  for (auto& link : links) {
    if (link->closed) continue;
    // A black-holed link ends with a reset, which its peer may or may not see.
    rawsock::CloseWithReset(link->down);
    rawsock::CloseWithReset(link->up);
  }
  if (listener_ != rawsock::kInvalid) rawsock::CloseWithReset(listener_);
}

}  // namespace vexa::testing
