#include "testing/fault_relay.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "testing/black_hole.h"

namespace vexa::testing {

namespace {

using steadyClock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);

}  // namespace

// One relayed connection: the client's end (down) and the server's (up).
// Its sockets are closed by the last of its two pumps to stop, so that
// neither is closed while the other still uses it.
struct FaultRelay::Link {
  rawsock::Handle Down = rawsock::kInvalid;
  rawsock::Handle Up = rawsock::kInvalid;
  std::atomic<bool> Dead{false};   // black-holed: nothing passes any more
  std::atomic<bool> Ended{false};  // one side closed: the other pump stops too
  std::atomic<int> Pumping{2};
  bool Closed = false;  // by the last pump, or at Stop for a black-holed link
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
    link->Down = down;
    link->Up = up;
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
  const rawsock::Handle from = upstream ? link->Down : link->Up;
  const rawsock::Handle to = upstream ? link->Up : link->Down;
  std::deque<std::pair<steadyClock::time_point, std::string>> due;
  bool closed = false;
  while (!stopping_.load() && !link->Dead.load() && !link->Ended.load()) {
    auto wait = kPoll;
    if (!due.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due.front().first -
                                                                              steadyClock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), kPoll);
    }
    if (!closed) {
      auto got = rawsock::Receive(from, wait);
      if (got && got->empty()) {
        closed = true;
      } else if (got) {
        due.emplace_back(steadyClock::now() + delay_, std::move(*got));
      }
    } else if (due.empty()) {
      break;
    } else {
      std::this_thread::sleep_for(wait);
    }
    if (link->Dead.load()) break;
    while (!due.empty() && due.front().first <= steadyClock::now()) {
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
  link->Ended.store(true);
  if (--link->Pumping == 0 && !link->Dead.load()) {
    link->Closed = true;
    rawsock::Close(link->Down);
    rawsock::Close(link->Up);
  }
}

bool FaultRelay::BlackHoleEstablished() {
  std::lock_guard lock(mu_);
  bool all = true;
  for (const auto& link : links_) {
    if (link->Ended.load() || link->Dead.load()) continue;
    if (!DropEverythingArriving(link->Down)) all = false;
    link->Dead.store(true);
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
    if (link->Closed) continue;
    // A black-holed link ends with a reset, which its peer may or may not see.
    rawsock::CloseWithReset(link->Down);
    rawsock::CloseWithReset(link->Up);
  }
  if (listener_ != rawsock::kInvalid) rawsock::CloseWithReset(listener_);
}

}  // namespace vexa::testing
