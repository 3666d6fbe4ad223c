#include "shared/http/pool.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/http/transfer.h"
#include "shared/platform/socket.h"
#include "shared/platform/waker.h"

namespace vexa::http {

namespace {

using steadyClock = std::chrono::steady_clock;

// Idle easy handles kept for the next exchanges.
constexpr size_t kMaxIdleTransfers = 64;
// A caller driving the pool looks at least this often whether a loop wants it.
constexpr int kLongestWaitMs = 1000;

// One lock per kind of data the share holds.
using shareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  (*static_cast<shareLocks*>(user))[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  (*static_cast<shareLocks*>(user))[data].unlock();
}

// Called each time libcurl is about to send the request on a connection. The
// first time it goes. Any later time libcurl (or the pool) sends it again
// because the connection it went out on died before any of the reply came;
// libcurl would do so on any connection it finds, up to five times, and
// rewind the body of a POST for it, so that a call the server did receive
// could run twice. It goes out again once, on a connection opened for it,
// and only when the server may see it twice (idempotent) or cannot have seen
// it (no byte of it went out).
int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<internal::Transfer*>(user);
  long connects = 0;
  (void)curl_easy_getinfo(t->Easy, CURLINFO_NUM_CONNECTS, &connects);
  const bool opened = connects > t->ConnectsSeen;
  t->ConnectsSeen = connects;
  if (t->Sends == 0) {
    t->Sends = 1;
    return CURL_PREREQFUNC_OK;
  }
  if (t->ResendPending) {  // the pool's own sending again, on a connection made for it
    t->ResendPending = false;
    if (opened) {
      ++t->Sends;
      return CURL_PREREQFUNC_OK;
    }
    t->ResendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  long sent = 0;
  if (curl_easy_getinfo(t->Easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0)
    t->RequestSent = true;
  if (!t->Resent && opened && (t->Idempotent || !t->RequestSent)) {
    t->Resent = true;
    ++t->Sends;
    return CURL_PREREQFUNC_OK;
  }
  t->ResendRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

// The pool's state and the one thread at a time that drives it. What the
// public functions below take from other threads (blocking calls, their
// cancellations, who drives) is under mu_; the rest belongs to the driver.
class Pool::Impl {
 public:
  Impl();
  ~Impl();

  Result<Response> Run(const Context& ctx, const Request& request,
                       std::chrono::milliseconds timeout);
  bool Attach(platform::Poller& poller);
  void Detach();
  std::uint64_t Start(Request request, Done done, std::chrono::milliseconds timeout);
  void Cancel(std::uint64_t id, const Error& cause) { end(id, CURLE_OK, cause); }
  size_t Running() const { return loopLive_ + failed_.size(); }
  int TimeoutMs() const;
  void Perform(std::span<const platform::PollItem> ready);
  void CloseIdle();

 private:
  enum class Driver { kNobody, kLoop, kCaller };

  // Where a blocking call's outcome lands; set under mu_.
  struct Waiter {
    std::optional<Result<Response>> Outcome;
  };

  struct Job {
    std::uint64_t ID = 0;
    Request Owned;  // a loop's request, kept here: curl sends the body from it
    const Request* Sent = nullptr;
    Done Callback;             // a loop's exchange calls back,
    Waiter* Caller = nullptr;  // a blocking one is waited for
    std::chrono::milliseconds Limit{0};
    steadyClock::time_point Started;
    std::unique_ptr<internal::Transfer> Exchange;
  };

  struct Failed {
    Error Cause;
    Done Callback;
  };

  // One of curl's sockets: what curl waits for on it (0: nothing for now,
  // though a poller may still have it registered), and whether the pool
  // watches it while it is idle (see watchWhileIdle).
  struct Socket {
    short Events = 0;
    bool IdleWatch = false;
    short Wanted() const { return Events != 0 ? Events : IdleWatch ? platform::kPollIn : short{0}; }
  };

  CURLM* makeMulti();
  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*);
  static int onClose(void* user, curl_socket_t s);
  static int onTimer(CURLM*, long timeout_ms, void* user);
  void watchOn(platform::Poller* next);
  std::unique_ptr<internal::Transfer> takeIdle();
  void giveBack(std::unique_ptr<internal::Transfer> t);
  void complete(std::unique_ptr<Job> job, Result<Response> outcome);
  void refuse(std::unique_ptr<Job> job, Error err);
  void add(std::unique_ptr<Job> job);
  bool resend(Job& job, CURLcode code);
  void end(std::uint64_t id, CURLcode code, const std::optional<Error>& stopped);
  void watchWhileIdle(CURL* easy);
  void collect();
  void stop(std::uint64_t id, const Error& cause);
  void takeInbox();
  void lead(const Waiter& waiter);

  // ---- Shared between threads, under mu_ ----
  std::mutex mu_;
  std::condition_variable cv_;  // a blocking call ended, or the driving role is free
  Driver driver_ = Driver::kNobody;
  std::thread::id loopThread_;
  std::vector<std::unique_ptr<Job>> submitted_;  // blocking calls not yet taken on
  std::vector<std::pair<std::uint64_t, Error>> cancels_;
  std::atomic<bool> inbox_{false};      // submitted_ or cancels_ may hold something
  std::atomic<bool> loopWants_{false};  // a loop waits to attach: the caller driving hands over
  std::atomic<std::uint64_t> nextID_{0};
  std::optional<Error> broken_;  // set at construction only

  // ---- The driver's alone ----
  shareLocks locks_;
  CURLSH* share_ = nullptr;
  CURLM* multi_ = nullptr;
  std::unique_ptr<platform::Waker> waker_;
  std::unique_ptr<platform::Poller> own_;  // what a driving caller waits on
  platform::Poller* poller_ = nullptr;     // where curl's sockets and the waker are watched now
  std::unordered_map<std::intptr_t, Socket> sockets_;
  std::optional<steadyClock::time_point> timer_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> live_;
  size_t loopLive_ = 0;        // of live_, the loop's
  std::deque<Failed> failed_;  // the loop's, refused at start, reported on its next round
  std::vector<std::unique_ptr<internal::Transfer>> idle_;
  // Idle connections are not to be trusted: the next exchange closes them all
  // (an age limit of zero for its look at the cache) and connects anew.
  bool distrustIdle_ = false;
  // Both clocks when the pool last started an exchange, to notice that the
  // machine slept since.
  std::chrono::system_clock::time_point lastWall_;
  steadyClock::time_point lastSteady_;
};

Pool::Impl::Impl() {
  internal::GlobalInit();
  share_ = curl_share_init();
  if (share_ != nullptr) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, &locks_);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  multi_ = makeMulti();
  auto made = platform::Waker::Make();
  if (multi_ == nullptr || !made) {
    broken_ = made ? Errorf("could not start an HTTP transfer") : made.error();
    return;
  }
  waker_ = std::move(*made);
}

Pool::Impl::~Impl() {
  // Nobody drives the pool any more: its last users are gone.
  for (auto& [id, job] : live_) curl_multi_remove_handle(multi_, job->Exchange->Easy);
  live_.clear();
  idle_.clear();  // every easy handle goes before the multi handle and the share
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

CURLM* Pool::Impl::makeMulti() {
  CURLM* m = curl_multi_init();
  if (m == nullptr) return nullptr;
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxConnections);
  return m;
}

// ---- curl's callbacks ----

int Pool::Impl::onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* self = static_cast<Impl*>(user);
  const auto handle = static_cast<std::intptr_t>(s);
  const short events =
      what == CURL_POLL_REMOVE
          ? short{0}
          : static_cast<short>(((what & CURL_POLL_IN) != 0 ? platform::kPollIn : 0) |
                               ((what & CURL_POLL_OUT) != 0 ? platform::kPollOut : 0));
  Socket& sock = self->sockets_[handle];
  sock.Events = events;
  if (self->poller_ != nullptr) self->poller_->Watch(handle, sock.Wanted());
  return 0;
}

// curl closes its sockets through here, so that no poller mistakes a new
// socket for an old one that had the same number.
int Pool::Impl::onClose(void* user, curl_socket_t s) {
  auto* self = static_cast<Impl*>(user);
  const auto handle = static_cast<std::intptr_t>(s);
  self->sockets_.erase(handle);
  if (self->poller_ != nullptr) self->poller_->Forget(handle);
  platform::CloseSocket(handle);
  return 0;
}

int Pool::Impl::onTimer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (timeout_ms < 0) {
    self->timer_.reset();
  } else {
    self->timer_ = steadyClock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// ---- Driving ----

// Moves curl's sockets and the waker to `next` (null: nowhere).
void Pool::Impl::watchOn(platform::Poller* next) {
  if (poller_ == next || !waker_) return;
  if (poller_ != nullptr) {
    for (const auto& [handle, sock] : sockets_) poller_->Forget(handle);
    poller_->Forget(waker_->Handle());
  }
  poller_ = next;
  if (poller_ != nullptr) {
    for (const auto& [handle, sock] : sockets_) {
      if (sock.Wanted() != 0) poller_->Watch(handle, sock.Wanted());
    }
    poller_->Watch(waker_->Handle(), platform::kPollIn);
  }
}

std::unique_ptr<internal::Transfer> Pool::Impl::takeIdle() {
  if (!idle_.empty()) {
    auto t = std::move(idle_.back());
    idle_.pop_back();
    return t;
  }
  auto t = std::make_unique<internal::Transfer>(share_);
  if (!t->Ok()) return nullptr;
  curl_easy_setopt(t->Easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
  curl_easy_setopt(t->Easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(t->Easy, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(t->Easy, CURLOPT_PREREQDATA, t.get());
  return t;
}

void Pool::Impl::giveBack(std::unique_ptr<internal::Transfer> t) {
  if (idle_.size() < kMaxIdleTransfers) idle_.push_back(std::move(t));
}

// Hands `job` its outcome: a loop's callback runs here, a blocking caller is woken.
void Pool::Impl::complete(std::unique_ptr<Job> job, Result<Response> outcome) {
  if (job->Callback) {
    job->Callback(std::move(outcome));
    return;
  }
  {
    std::lock_guard lock(mu_);
    job->Caller->Outcome = std::move(outcome);
  }
  cv_.notify_all();
}

void Pool::Impl::refuse(std::unique_ptr<Job> job, Error err) {
  if (job->Callback) {
    failed_.push_back({std::move(err), std::move(job->Callback)});
    return;
  }
  complete(std::move(job), Fail(std::move(err)));
}

// Starts `job` on the multi handle.
void Pool::Impl::add(std::unique_ptr<Job> job) {
  auto t = takeIdle();
  if (!t) return refuse(std::move(job), Errorf("could not start an HTTP transfer"));
  t->ID = job->ID;
  if (auto ok = t->Prepare(*job->Sent, job->Limit); !ok) {
    (void)t->Finish(CURLE_OK, std::nullopt);
    giveBack(std::move(t));
    return refuse(std::move(job), ok.error());
  }
  // After a sleep every kept connection's path is likely gone (the machine
  // may have woken on another network), though nothing says so yet.
  const auto wall = std::chrono::system_clock::now();
  const auto steady = steadyClock::now();
  if (lastSteady_ != steadyClock::time_point{} &&
      internal::sleptBetween(lastWall_, lastSteady_, wall, steady)) {
    distrustIdle_ = true;
  }
  lastWall_ = wall;
  lastSteady_ = steady;
  const long max_age =
      distrustIdle_ ? 0L : static_cast<long>(std::chrono::seconds(kMaxIdle).count());
  curl_easy_setopt(t->Easy, CURLOPT_MAXAGE_CONN, max_age);
  distrustIdle_ = false;
  if (CURLMcode mc = curl_multi_add_handle(multi_, t->Easy); mc != CURLM_OK) {
    (void)t->Finish(CURLE_OK, std::nullopt);
    giveBack(std::move(t));
    return refuse(std::move(job), Errorf("HTTP transfer failed: {}", curl_multi_strerror(mc)));
  }
  job->Started = steadyClock::now();
  job->Exchange = std::move(t);
  if (job->Callback) ++loopLive_;
  const std::uint64_t id = job->ID;
  live_.emplace(id, std::move(job));
}

// Sends the request of an exchange whose connection died before any reply
// once more, on a new connection, where the rule of onPrereq allows it and
// time is left; true when it went out again.
bool Pool::Impl::resend(Job& job, CURLcode code) {
  internal::Transfer& t = *job.Exchange;
  if (t.Resent || !t.DiedBeforeReply(code) || !(t.Idempotent || !t.RequestSent)) return false;
  const auto left = job.Limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    steadyClock::now() - job.Started);
  if (left.count() <= 0) return false;
  // It counts as sent again from here, whether or not the new connection comes up.
  t.Resent = true;
  t.ResendPending = true;
  t.ResendRefused = false;
  t.ConnectsSeen = 0;  // libcurl counts afresh for the new transfer
  t.Errbuf[0] = '\0';
  curl_easy_setopt(t.Easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(t.Easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(t.Easy, CURLOPT_MAXAGE_CONN, 0L);
  return curl_multi_add_handle(multi_, t.Easy) == CURLM_OK;
}

void Pool::Impl::end(std::uint64_t id, CURLcode code, const std::optional<Error>& stopped) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  std::unique_ptr<Job> job = std::move(it->second);
  live_.erase(it);
  // Removing an unfinished exchange closes its connection (over HTTP/2 only
  // its stream); a finished one's goes back to the cache.
  curl_multi_remove_handle(multi_, job->Exchange->Easy);
  // A connection that died under a request says little good of the others
  // kept to the same place: they likely went down the same path.
  if (!stopped && job->Exchange->DiedBeforeReply(code)) distrustIdle_ = true;
  if (!stopped && resend(*job, code)) {
    live_.emplace(id, std::move(job));
    return;
  }
  if (job->Callback) --loopLive_;
  auto outcome = job->Exchange->Finish(code, stopped);
  giveBack(std::move(job->Exchange));
  complete(std::move(job), std::move(outcome));
}

// An HTTP/1.x connection over TLS that a server closes while it is idle
// sends its TLS close_notify before its FIN, and libcurl 7.88 takes those
// pending bytes for a live connection (it peeks for the FIN): the next
// request would go out on a closed connection, and a tool call could then
// not be sent again. So the pool watches such connections while idle, and
// one that receives anything (a close, or a "408 Request Timeout" before
// it) is ended at once, which libcurl then sees. h2 connections are left
// to libcurl, which reads their frames (GOAWAY) before reusing them.
void Pool::Impl::watchWhileIdle(CURL* easy) {
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      version == CURL_HTTP_VERSION_2_0) {
    return;
  }
  curl_socket_t s = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD)
    return;
  auto it = sockets_.find(static_cast<std::intptr_t>(s));
  if (it == sockets_.end() || it->second.IdleWatch) return;
  it->second.IdleWatch = true;
  if (poller_ != nullptr && it->second.Events == 0) poller_->Watch(it->first, platform::kPollIn);
}

// Reports every exchange curl has finished.
void Pool::Impl::collect() {
  int pending = 0;
  std::vector<std::pair<std::uint64_t, CURLcode>> finished;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
    if (msg->msg != CURLMSG_DONE) continue;
    internal::Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (t == nullptr) continue;
    if (msg->data.result == CURLE_OK && t->TLS) watchWhileIdle(msg->easy_handle);
    finished.emplace_back(t->ID, msg->data.result);
  }
  for (auto [id, code] : finished) end(id, code, std::nullopt);
}

// Ends a blocking call that was cancelled, after letting curl take in
// whatever has arrived: a reply already there is reported for what it is.
void Pool::Impl::stop(std::uint64_t id, const Error& cause) {
  if (!live_.contains(id)) return;
  int running = 0;
  std::vector<std::intptr_t> watched;
  for (const auto& [handle, sock] : sockets_) {
    if (sock.Events != 0) watched.push_back(handle);
  }
  for (auto handle : watched)
    curl_multi_socket_action(multi_, static_cast<curl_socket_t>(handle), 0, &running);
  collect();
  end(id, CURLE_OK, cause);
}

// Takes on the blocking calls handed in and their cancellations.
void Pool::Impl::takeInbox() {
  if (!inbox_.exchange(false)) return;
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<std::pair<std::uint64_t, Error>> stops;
  {
    std::lock_guard lock(mu_);
    jobs.swap(submitted_);
    stops.swap(cancels_);
  }
  for (auto& job : jobs) add(std::move(job));
  for (const auto& [id, cause] : stops) stop(id, cause);
}

void Pool::Impl::Perform(std::span<const platform::PollItem> ready) {
  int running = 0;
  for (const auto& item : ready) {
    if (item.Revents == 0) continue;
    if (waker_ && item.Handle == waker_->Handle()) {
      waker_->Drain();
      continue;
    }
    auto it = sockets_.find(item.Handle);
    if (it == sockets_.end()) continue;
    if (it->second.Events == 0) {
      // An idle connection the pool watches heard from its server: closed.
      if (it->second.IdleWatch) {
        it->second.IdleWatch = false;
        if (poller_ != nullptr) poller_->Watch(it->first, 0);
        platform::DiscardConnection(it->first);
      }
      continue;
    }
    const int bits = ((item.Revents & platform::kPollIn) != 0 ? CURL_CSELECT_IN : 0) |
                     ((item.Revents & platform::kPollOut) != 0 ? CURL_CSELECT_OUT : 0) |
                     ((item.Revents & platform::kPollErr) != 0 ? CURL_CSELECT_ERR : 0);
    curl_multi_socket_action(multi_, static_cast<curl_socket_t>(item.Handle), bits, &running);
  }
  if (timer_ && *timer_ <= steadyClock::now()) {
    timer_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  takeInbox();
  collect();
  while (!failed_.empty()) {
    Failed f = std::move(failed_.front());
    failed_.pop_front();
    f.Callback(Fail(std::move(f.Cause)));
  }
}

int Pool::Impl::TimeoutMs() const {
  if (!failed_.empty() || inbox_.load()) return 0;
  if (!timer_) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*timer_ - steadyClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// A blocking caller drives the pool until `waiter` has its outcome or a
// loop wants to take over.
void Pool::Impl::lead(const Waiter& waiter) {
  if (!own_) {
    auto made = platform::Poller::Make();
    if (!made) {
      // Without a wait of its own the caller cannot drive; it keeps
      // waiting, and its exchange ends by its time limit on a later driver.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    own_ = std::move(*made);
  }
  watchOn(own_.get());
  std::vector<platform::PollItem> ready;
  for (;;) {
    takeInbox();
    collect();
    if (waiter.Outcome || loopWants_.load()) return;
    int wait = TimeoutMs();
    if (wait < 0 || wait > kLongestWaitMs) wait = kLongestWaitMs;
    ready.clear();
    if (!own_->Wait(wait, ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Perform(ready);
    if (waiter.Outcome || loopWants_.load()) return;
  }
}

Result<Response> Pool::Impl::Run(const Context& ctx, const Request& request,
                                 std::chrono::milliseconds timeout) {
  if (broken_) return Fail(*broken_);
  if (auto ok = internal::validateRequest(request); !ok) return Fail(ok.error());
  if (auto err = ctx.Err()) return Fail(*err);

  Waiter waiter;
  const std::uint64_t id = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
  bool driven = false;
  {
    auto job = std::make_unique<Job>();
    job->ID = id;
    job->Sent = &request;
    job->Caller = &waiter;
    job->Limit = timeout;
    std::lock_guard lock(mu_);
    if (driver_ == Driver::kLoop && loopThread_ == std::this_thread::get_id()) {
      return Fail(
          Errorf("an HTTP call cannot wait on the thread of the event loop that carries it"));
    }
    submitted_.push_back(std::move(job));
    inbox_.store(true);
    driven = driver_ != Driver::kNobody;
  }
  if (driven) waker_->Wake();
  // A cancellation reaches whoever drives the pool, which ends the exchange
  // and hands back the context's error.
  std::stop_callback on_stop(ctx.StopToken(), [this, &ctx, id] {
    Error cause = ctx.Err().value_or(Error(ErrCanceled));
    {
      std::lock_guard lock(mu_);
      cancels_.emplace_back(id, std::move(cause));
      inbox_.store(true);
    }
    waker_->Wake();
  });
  std::unique_lock lock(mu_);
  while (!waiter.Outcome) {
    if (driver_ == Driver::kNobody && !loopWants_.load()) {
      driver_ = Driver::kCaller;
      lock.unlock();
      lead(waiter);
      lock.lock();
      driver_ = Driver::kNobody;
      cv_.notify_all();
      continue;
    }
    cv_.wait(lock);
  }
  return std::move(*waiter.Outcome);
}

bool Pool::Impl::Attach(platform::Poller& poller) {
  if (broken_) return false;
  {
    std::unique_lock lock(mu_);
    if (driver_ == Driver::kLoop || loopWants_.load()) return false;
    loopWants_.store(true);
    waker_->Wake();  // a caller driving the pool hands over at its next round
    cv_.wait(lock, [&] { return driver_ == Driver::kNobody; });
    loopWants_.store(false);
    driver_ = Driver::kLoop;
    loopThread_ = std::this_thread::get_id();
  }
  watchOn(&poller);
  return true;
}

void Pool::Impl::Detach() {
  std::vector<std::uint64_t> mine;
  for (const auto& [id, job] : live_) {
    if (job->Callback) mine.push_back(id);
  }
  for (auto id : mine) {
    auto node = live_.extract(id);
    curl_multi_remove_handle(multi_, node.mapped()->Exchange->Easy);
    (void)node.mapped()->Exchange->Finish(CURLE_OK, std::nullopt);
    giveBack(std::move(node.mapped()->Exchange));
  }
  loopLive_ = 0;
  failed_.clear();
  watchOn(nullptr);
  {
    std::lock_guard lock(mu_);
    driver_ = Driver::kNobody;
    loopThread_ = {};
  }
  cv_.notify_all();  // a blocking call still waiting drives from now on
}

std::uint64_t Pool::Impl::Start(Request request, Done done, std::chrono::milliseconds timeout) {
  const std::uint64_t id = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (broken_) {
    failed_.push_back({*broken_, std::move(done)});
    return id;
  }
  auto job = std::make_unique<Job>();
  job->ID = id;
  job->Owned = std::move(request);
  job->Sent = &job->Owned;
  job->Callback = std::move(done);
  job->Limit = timeout;
  add(std::move(job));
  return id;
}

void Pool::Impl::CloseIdle() {
  {
    std::lock_guard lock(mu_);
    if (broken_ || driver_ != Driver::kNobody || !submitted_.empty()) return;
    driver_ = Driver::kCaller;
  }
  if (live_.empty()) {
    // A multi handle's cache cannot be emptied on its own; a new handle
    // starts with none (the TLS sessions stay, in the share).
    if (CURLM* fresh = makeMulti()) {
      curl_multi_cleanup(multi_);
      multi_ = fresh;
      timer_.reset();
    }
  }
  {
    std::lock_guard lock(mu_);
    driver_ = Driver::kNobody;
  }
  cv_.notify_all();
}

Pool::Pool() : impl_(std::make_unique<Impl>()) {}
Pool::~Pool() = default;

const std::shared_ptr<Pool>& Pool::Process() {
  static const auto* pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *pool;
}

void Pool::CloseIdle() { impl_->CloseIdle(); }

Result<Response> Pool::run(const Context& ctx, const Request& request,
                           std::chrono::milliseconds timeout) {
  return impl_->Run(ctx, request, timeout);
}

bool Pool::attach(platform::Poller& poller) { return impl_->Attach(poller); }

void Pool::detach() { impl_->Detach(); }

std::uint64_t Pool::start(Request request, Done done, std::chrono::milliseconds timeout) {
  return impl_->Start(std::move(request), std::move(done), timeout);
}

void Pool::cancel(std::uint64_t id, const Error& cause) { impl_->Cancel(id, cause); }

size_t Pool::running() const { return impl_->Running(); }

int Pool::timeoutMs() const { return impl_->TimeoutMs(); }

void Pool::perform(std::span<const platform::PollItem> ready) { impl_->Perform(ready); }

}  // namespace vexa::http
