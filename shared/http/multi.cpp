/*
 * Drives many HTTP exchanges on one curl multi handle through its socket interface. Start files a
 * request under a new id and hands an easy handle to curl, which reports the sockets and deadline
 * it needs through onSocket and onTimer. Those reach the event loop as poller registrations and as
 * TimeoutMs. Perform passes readiness and a due timer back to curl, then reports what finished.
 * Completion and Cancel meet in Impl::end, which takes the entry out of the map before its
 * callback runs, so the callback may start or cancel exchanges.
 */
#include "shared/http/multi.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "shared/http/transfer.h"
#include "shared/platform/socket.h"

namespace vexa::http {

namespace {

using Clock = std::chrono::steady_clock;

// Idle easy handles kept for the next exchanges.
constexpr size_t kMaxIdle = 64;

}  // namespace

struct Multi::Impl {
  struct Running {
    Request request;  // kept here: curl sends the body from it
    Done done;
    std::unique_ptr<internal::Transfer> transfer;
  };
  struct Failed {
    Error error;
    Done done;
  };

  std::chrono::milliseconds timeout;
  platform::Poller& poller;
  CURLM* multi = nullptr;
  TransferID nextID = 0;
  // Map nodes keep their address when the table grows, so the body pointer given to curl stays
  // good while other exchanges are added.
  std::unordered_map<TransferID, Running> running;
  std::deque<Failed> failed;  // refused at Start, reported on the next Perform
  std::vector<std::unique_ptr<internal::Transfer>> idle;
  // The sockets curl waits on.
  std::unordered_map<std::intptr_t, short> sockets;
  // Empty while curl wants no timeout.
  std::optional<Clock::time_point> timer;

  Impl(std::chrono::milliseconds t, platform::Poller& p) : timeout(t), poller(p) {
    internal::GlobalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    // Handles leave the multi before they are destroyed, and the multi goes last. Sockets curl
    // closes here still reach onClose, so the poller must outlive this object.
    for (auto& [id, r] : running) curl_multi_remove_handle(multi, r.transfer->easy);
    running.clear();
    idle.clear();
    curl_multi_cleanup(multi);
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    const auto handle = static_cast<std::intptr_t>(s);
    if (what == CURL_POLL_REMOVE) {
      self->sockets.erase(handle);
      self->poller.Watch(handle, 0);
      return 0;
    }
    // The bits are tested separately because CURL_POLL_INOUT sets both.
    const short events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? platform::kPollIn : 0) |
                                            ((what & CURL_POLL_OUT) != 0 ? platform::kPollOut : 0));
    self->sockets[handle] = events;
    self->poller.Watch(handle, events);
    return 0;
  }

  // curl closes its sockets through here, so the poller never mistakes a new
  // socket for an old one that had the same number.
  static int onClose(void* user, curl_socket_t s) {
    auto* self = static_cast<Impl*>(user);
    const auto handle = static_cast<std::intptr_t>(s);
    self->sockets.erase(handle);
    self->poller.Forget(handle);
    platform::CloseSocket(handle);
    return 0;
  }

  static int onTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      self->timer.reset();
    } else {
      // Kept as a point in time, so TimeoutMs can work out what is left whenever it is asked.
      self->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  std::unique_ptr<internal::Transfer> takeIdle() {
    if (!idle.empty()) {
      auto t = std::move(idle.back());
      idle.pop_back();
      return t;
    }
    // No share handle: these transfers use the multi's own connection cache. The close callback is
    // set once, since neither Prepare nor Finish resets it.
    auto t = std::make_unique<internal::Transfer>(nullptr, timeout);
    if (!t->Ok()) return nullptr;
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    return t;
  }

  void giveBack(std::unique_ptr<internal::Transfer> t) {
    if (idle.size() < kMaxIdle) idle.push_back(std::move(t));
  }

  // Reports every exchange curl has finished.
  void collect() {
    int pending = 0;
    // Ids are gathered first because removing a handle invalidates its message. A callback may
    // also cancel an exchange later in this list and reuse its Transfer under a new id; the old id
    // then finds nothing in end.
    std::vector<std::pair<TransferID, CURLcode>> finished;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      internal::Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t != nullptr) finished.emplace_back(t->id, msg->data.result);
    }
    for (auto [id, code] : finished) end(id, code, std::nullopt);
  }

  void end(TransferID id, CURLcode code, const std::optional<Error>& stopped) {
    auto it = running.find(id);
    if (it == running.end()) return;
    Running r = std::move(it->second);
    running.erase(it);
    // Removing an unfinished exchange closes its connection; a finished one goes back to the cache.
    curl_multi_remove_handle(multi, r.transfer->easy);
    auto outcome = r.transfer->Finish(code, stopped);
    // Returned before the callback, so a Start made inside it can take this handle again.
    giveBack(std::move(r.transfer));
    r.done(std::move(outcome));
  }
};

Multi::Multi(std::chrono::milliseconds timeout, platform::Poller& poller)
    : impl_(std::make_unique<Impl>(timeout, poller)) {}
Multi::~Multi() = default;

Multi::TransferID Multi::Start(Request request, Done done) {
  Impl& m = *impl_;
  const TransferID id = ++m.nextID;
  auto transfer = m.takeIdle();
  if (!transfer) {
    m.failed.push_back({Errorf("could not start an HTTP transfer"), std::move(done)});
    return id;
  }
  transfer->id = id;
  // Placed first, so the request stays where curl will read it from.
  const auto it = m.running.emplace(id, Impl::Running{std::move(request), std::move(done), std::move(transfer)}).first;
  Impl::Running& r = it->second;
  auto fail = [&](Error err) {
    // Moved out before the erase, which leaves `r` dangling. Finish is called only to clear the
    // handle's header and body pointers before it is pooled.
    Impl::Running failed = std::move(r);
    m.running.erase(it);
    (void)failed.transfer->Finish(CURLE_OK, std::nullopt);
    m.giveBack(std::move(failed.transfer));
    m.failed.push_back({std::move(err), std::move(failed.done)});
  };
  if (auto ok = r.transfer->Prepare(r.request); !ok) {
    fail(ok.error());
  } else if (CURLMcode mc = curl_multi_add_handle(m.multi, r.transfer->easy); mc != CURLM_OK) {
    fail(Errorf("HTTP transfer failed: {}", curl_multi_strerror(mc)));
  }
  return id;
}

// The CURLE_OK is not looked at, because Finish returns on `stopped` first. A refused request is
// not in `running`, so cancelling it does nothing and its callback still comes with the next
// Perform.
void Multi::Cancel(TransferID id, const Error& cause) { impl_->end(id, CURLE_OK, cause); }

size_t Multi::Running() const { return impl_->running.size() + impl_->failed.size(); }

int Multi::TimeoutMs() const {
  if (!impl_->failed.empty()) return 0;
  if (!impl_->timer) return -1;
  // Rounded up: with 0.4 ms left a wait of 0 would spin, while 1 ms lets the timer fall due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*impl_->timer - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

void Multi::Perform(std::span<const platform::PollItem> ready) {
  Impl& m = *impl_;
  int running = 0;
  for (const auto& item : ready) {
    // Looked up afresh for each item, since acting on one socket can make curl drop another in the
    // same batch.
    if (item.revents == 0 || !m.sockets.contains(item.handle)) continue;
    const int bits = ((item.revents & platform::kPollIn) != 0 ? CURL_CSELECT_IN : 0) |
                     ((item.revents & platform::kPollOut) != 0 ? CURL_CSELECT_OUT : 0) |
                     ((item.revents & platform::kPollErr) != 0 ? CURL_CSELECT_ERR : 0);
    curl_multi_socket_action(m.multi, static_cast<curl_socket_t>(item.handle), bits, &running);
  }
  if (m.timer && *m.timer <= Clock::now()) {
    // Cleared before the call, because curl may set its next deadline through onTimer during it,
    // and a later reset would lose that.
    m.timer.reset();
    curl_multi_socket_action(m.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  m.collect();
  while (!m.failed.empty()) {
    Impl::Failed f = std::move(m.failed.front());
    // Popped before the callback runs, since it may call Start and append here; such a refusal is
    // reported in this same loop.
    m.failed.pop_front();
    f.done(Fail(std::move(f.error)));
  }
}

}  // namespace vexa::http
