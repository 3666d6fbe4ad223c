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

namespace vexa::http {

namespace {

using Clock = std::chrono::steady_clock;

// Idle easy handles kept for the next exchanges.
constexpr size_t kMaxIdleTransfers = 64;
// A caller driving the pool looks at least this often whether a loop wants it.
constexpr int kLongestWaitMs = 1000;

struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mu[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->mu[data].unlock();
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
  (void)curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
  const bool opened = connects > t->connectsSeen;
  t->connectsSeen = connects;
  if (t->sends == 0) {
    t->sends = 1;
    return CURL_PREREQFUNC_OK;
  }
  long sent = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0)
    t->requestSent = true;
  if (!t->resent && opened && (t->idempotent || !t->requestSent)) {
    t->resent = true;
    ++t->sends;
    return CURL_PREREQFUNC_OK;
  }
  t->resendRefused = true;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

struct Pool::Impl {
  enum class Driver { kNobody, kLoop, kCaller };

  // Where a blocking call's outcome lands; set under `mu`.
  struct Waiter {
    std::optional<Result<Response>> result;
  };

  struct Job {
    std::uint64_t id = 0;
    Request owned;  // a loop's request, kept here: curl sends the body from it
    const Request* request = nullptr;
    Done done;                 // a loop's exchange calls back,
    Waiter* waiter = nullptr;  // a blocking one is waited for
    std::chrono::milliseconds timeout{0};
    Clock::time_point started;
    std::unique_ptr<internal::Transfer> transfer;
  };

  struct Failed {
    Error error;
    Done done;
  };

  // ---- Shared between threads, under `mu` ----
  std::mutex mu;
  std::condition_variable cv;  // a blocking call ended, or the driving role is free
  Driver driver = Driver::kNobody;
  std::thread::id loopThread;
  std::vector<std::unique_ptr<Job>> submitted;  // blocking calls not yet taken on
  std::vector<std::pair<std::uint64_t, Error>> cancels;
  std::atomic<bool> inbox{false};      // submitted or cancels may hold something
  std::atomic<bool> loopWants{false};  // a loop waits to attach: the caller driving hands over
  std::atomic<std::uint64_t> nextID{0};
  std::optional<Error> broken;  // set at construction only

  // ---- The driver's alone ----
  ShareLocks locks;
  CURLSH* share = nullptr;
  CURLM* multi = nullptr;
  std::unique_ptr<platform::Waker> waker;
  std::unique_ptr<platform::Poller> own;  // what a driving caller waits on
  platform::Poller* poller = nullptr;     // where curl's sockets and the waker are watched now
  // curl's sockets: what curl waits for on each (0: nothing for now, though a
  // poller may still have it registered), and whether the pool watches it
  // while it is idle (see watchWhileIdle).
  struct Socket {
    short events = 0;
    bool idleWatch = false;
    short wanted() const { return events != 0 ? events : idleWatch ? platform::kPollIn : short{0}; }
  };
  std::unordered_map<std::intptr_t, Socket> sockets;
  std::optional<Clock::time_point> timer;
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> live;
  size_t loopLive = 0;        // of `live`, the loop's
  std::deque<Failed> failed;  // the loop's, refused at start, reported on its next round
  std::vector<std::unique_ptr<internal::Transfer>> idle;
  // Idle connections are not to be trusted: the next exchange closes them all
  // (an age limit of zero for its look at the cache) and connects anew.
  bool distrustIdle = false;
  // Both clocks when the pool last started an exchange, to notice that the
  // machine slept since.
  std::chrono::system_clock::time_point lastWall;
  Clock::time_point lastSteady;

  Impl() {
    internal::GlobalInit();
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
      curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    multi = makeMulti();
    auto made = platform::Waker::Make();
    if (multi == nullptr || !made) {
      broken = made ? Errorf("could not start an HTTP transfer") : made.error();
      return;
    }
    waker = std::move(*made);
  }

  CURLM* makeMulti() {
    CURLM* m = curl_multi_init();
    if (m == nullptr) return nullptr;
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kMaxConnections);
    return m;
  }

  ~Impl() {
    // Nobody drives the pool any more: its last users are gone.
    for (auto& [id, job] : live) curl_multi_remove_handle(multi, job->transfer->easy);
    live.clear();
    idle.clear();  // every easy handle goes before the multi handle and the share
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // ---- curl's callbacks ----

  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    const auto handle = static_cast<std::intptr_t>(s);
    const short events =
        what == CURL_POLL_REMOVE
            ? short{0}
            : static_cast<short>(((what & CURL_POLL_IN) != 0 ? platform::kPollIn : 0) |
                                 ((what & CURL_POLL_OUT) != 0 ? platform::kPollOut : 0));
    Socket& sock = self->sockets[handle];
    sock.events = events;
    if (self->poller != nullptr) self->poller->Watch(handle, sock.wanted());
    return 0;
  }

  // curl closes its sockets through here, so that no poller mistakes a new
  // socket for an old one that had the same number.
  static int onClose(void* user, curl_socket_t s) {
    auto* self = static_cast<Impl*>(user);
    const auto handle = static_cast<std::intptr_t>(s);
    self->sockets.erase(handle);
    if (self->poller != nullptr) self->poller->Forget(handle);
    platform::CloseSocket(handle);
    return 0;
  }

  static int onTimer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      self->timer.reset();
    } else {
      self->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // ---- Driving ----

  // Moves curl's sockets and the waker to `next` (null: nowhere).
  void watchOn(platform::Poller* next) {
    if (poller == next || !waker) return;
    if (poller != nullptr) {
      for (const auto& [handle, sock] : sockets) poller->Forget(handle);
      poller->Forget(waker->Handle());
    }
    poller = next;
    if (poller != nullptr) {
      for (const auto& [handle, sock] : sockets) {
        if (sock.wanted() != 0) poller->Watch(handle, sock.wanted());
      }
      poller->Watch(waker->Handle(), platform::kPollIn);
    }
  }

  std::unique_ptr<internal::Transfer> takeIdle() {
    if (!idle.empty()) {
      auto t = std::move(idle.back());
      idle.pop_back();
      return t;
    }
    auto t = std::make_unique<internal::Transfer>(share);
    if (!t->Ok()) return nullptr;
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(t->easy, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(t->easy, CURLOPT_PREREQDATA, t.get());
    return t;
  }

  void giveBack(std::unique_ptr<internal::Transfer> t) {
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(t));
  }

  // Hands `job` its outcome: a loop's callback runs here, a blocking caller is woken.
  void complete(std::unique_ptr<Job> job, Result<Response> outcome) {
    if (job->done) {
      job->done(std::move(outcome));
      return;
    }
    {
      std::lock_guard lock(mu);
      job->waiter->result = std::move(outcome);
    }
    cv.notify_all();
  }

  void refuse(std::unique_ptr<Job> job, Error err) {
    if (job->done) {
      failed.push_back({std::move(err), std::move(job->done)});
      return;
    }
    complete(std::move(job), Fail(std::move(err)));
  }

  // Starts `job` on the multi handle.
  void add(std::unique_ptr<Job> job) {
    auto t = takeIdle();
    if (!t) return refuse(std::move(job), Errorf("could not start an HTTP transfer"));
    t->id = job->id;
    if (auto ok = t->Prepare(*job->request, job->timeout); !ok) {
      (void)t->Finish(CURLE_OK, std::nullopt);
      giveBack(std::move(t));
      return refuse(std::move(job), ok.error());
    }
    // After a sleep every kept connection's path is likely gone (the machine
    // may have woken on another network), though nothing says so yet.
    const auto wall = std::chrono::system_clock::now();
    const auto steady = Clock::now();
    if (lastSteady != Clock::time_point{} &&
        internal::SleptBetween(lastWall, lastSteady, wall, steady)) {
      distrustIdle = true;
    }
    lastWall = wall;
    lastSteady = steady;
    const long max_age =
        distrustIdle ? 0L : static_cast<long>(std::chrono::seconds(kMaxIdle).count());
    curl_easy_setopt(t->easy, CURLOPT_MAXAGE_CONN, max_age);
    distrustIdle = false;
    if (CURLMcode mc = curl_multi_add_handle(multi, t->easy); mc != CURLM_OK) {
      (void)t->Finish(CURLE_OK, std::nullopt);
      giveBack(std::move(t));
      return refuse(std::move(job), Errorf("HTTP transfer failed: {}", curl_multi_strerror(mc)));
    }
    job->started = Clock::now();
    job->transfer = std::move(t);
    if (job->done) ++loopLive;
    const std::uint64_t id = job->id;
    live.emplace(id, std::move(job));
  }

  // Sends the request of an exchange whose connection died before any reply
  // once more, on a new connection, where the rule of onPrereq allows it and
  // time is left; true when it went out again.
  bool resend(Job& job, CURLcode code) {
    internal::Transfer& t = *job.transfer;
    if (t.resent || !t.DiedBeforeReply(code) || !(t.idempotent || !t.requestSent)) return false;
    const auto left = job.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - job.started);
    if (left.count() <= 0) return false;
    t.resendRefused = false;
    t.connectsSeen = 0;  // libcurl counts afresh for the new transfer
    t.errbuf[0] = '\0';
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(t.easy, CURLOPT_MAXAGE_CONN, 0L);
    return curl_multi_add_handle(multi, t.easy) == CURLM_OK;
  }

  void end(std::uint64_t id, CURLcode code, const std::optional<Error>& stopped) {
    auto it = live.find(id);
    if (it == live.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    live.erase(it);
    // Removing an unfinished exchange closes its connection (over HTTP/2 only
    // its stream); a finished one's goes back to the cache.
    curl_multi_remove_handle(multi, job->transfer->easy);
    // A connection that died under a request says little good of the others
    // kept to the same place: they likely went down the same path.
    if (!stopped && job->transfer->DiedBeforeReply(code)) distrustIdle = true;
    if (!stopped && resend(*job, code)) {
      live.emplace(id, std::move(job));
      return;
    }
    if (job->done) --loopLive;
    auto outcome = job->transfer->Finish(code, stopped);
    giveBack(std::move(job->transfer));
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
  void watchWhileIdle(CURL* easy) {
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        version == CURL_HTTP_VERSION_2_0) {
      return;
    }
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD)
      return;
    auto it = sockets.find(static_cast<std::intptr_t>(s));
    if (it == sockets.end() || it->second.idleWatch) return;
    it->second.idleWatch = true;
    if (poller != nullptr && it->second.events == 0) poller->Watch(it->first, platform::kPollIn);
  }

  // Reports every exchange curl has finished.
  void collect() {
    int pending = 0;
    std::vector<std::pair<std::uint64_t, CURLcode>> finished;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      internal::Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t == nullptr) continue;
      if (msg->data.result == CURLE_OK && t->tls) watchWhileIdle(msg->easy_handle);
      finished.emplace_back(t->id, msg->data.result);
    }
    for (auto [id, code] : finished) end(id, code, std::nullopt);
  }

  // Ends a blocking call that was cancelled, after letting curl take in
  // whatever has arrived: a reply already there is reported for what it is.
  void stop(std::uint64_t id, const Error& cause) {
    if (!live.contains(id)) return;
    int running = 0;
    std::vector<std::intptr_t> watched;
    for (const auto& [handle, sock] : sockets) {
      if (sock.events != 0) watched.push_back(handle);
    }
    for (auto handle : watched)
      curl_multi_socket_action(multi, static_cast<curl_socket_t>(handle), 0, &running);
    collect();
    end(id, CURLE_OK, cause);
  }

  // Takes on the blocking calls handed in and their cancellations.
  void takeInbox() {
    if (!inbox.exchange(false)) return;
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<std::pair<std::uint64_t, Error>> stops;
    {
      std::lock_guard lock(mu);
      jobs.swap(submitted);
      stops.swap(cancels);
    }
    for (auto& job : jobs) add(std::move(job));
    for (const auto& [id, cause] : stops) stop(id, cause);
  }

  void perform(std::span<const platform::PollItem> ready) {
    int running = 0;
    for (const auto& item : ready) {
      if (item.revents == 0) continue;
      if (waker && item.handle == waker->Handle()) {
        waker->Drain();
        continue;
      }
      auto it = sockets.find(item.handle);
      if (it == sockets.end()) continue;
      if (it->second.events == 0) {
        // An idle connection the pool watches heard from its server: closed.
        if (it->second.idleWatch) {
          it->second.idleWatch = false;
          if (poller != nullptr) poller->Watch(it->first, 0);
          platform::DiscardConnection(it->first);
        }
        continue;
      }
      const int bits = ((item.revents & platform::kPollIn) != 0 ? CURL_CSELECT_IN : 0) |
                       ((item.revents & platform::kPollOut) != 0 ? CURL_CSELECT_OUT : 0) |
                       ((item.revents & platform::kPollErr) != 0 ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, static_cast<curl_socket_t>(item.handle), bits, &running);
    }
    if (timer && *timer <= Clock::now()) {
      timer.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    takeInbox();
    collect();
    while (!failed.empty()) {
      Failed f = std::move(failed.front());
      failed.pop_front();
      f.done(Fail(std::move(f.error)));
    }
  }

  int timeoutMs() const {
    if (!failed.empty() || inbox.load()) return 0;
    if (!timer) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }

  // A blocking caller drives the pool until `waiter` has its outcome or a
  // loop wants to take over.
  void lead(const Waiter& waiter) {
    if (!own) {
      auto made = platform::Poller::Make();
      if (!made) {
        // Without a wait of its own the caller cannot drive; it keeps
        // waiting, and its exchange ends by its time limit on a later driver.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      own = std::move(*made);
    }
    watchOn(own.get());
    std::vector<platform::PollItem> ready;
    for (;;) {
      takeInbox();
      collect();
      if (waiter.result || loopWants.load()) return;
      int wait = timeoutMs();
      if (wait < 0 || wait > kLongestWaitMs) wait = kLongestWaitMs;
      ready.clear();
      if (!own->Wait(wait, ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      perform(ready);
      if (waiter.result || loopWants.load()) return;
    }
  }
};

Pool::Pool() : impl_(std::make_unique<Impl>()) {}
Pool::~Pool() = default;

const std::shared_ptr<Pool>& Pool::Process() {
  static const auto* pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return *pool;
}

Result<Response> Pool::run(const Context& ctx, const Request& request,
                           std::chrono::milliseconds timeout) {
  Impl& p = *impl_;
  if (p.broken) return Fail(*p.broken);
  if (auto ok = internal::CheckRequest(request); !ok) return Fail(ok.error());
  if (auto err = ctx.Err()) return Fail(*err);

  Impl::Waiter waiter;
  const std::uint64_t id = p.nextID.fetch_add(1, std::memory_order_relaxed) + 1;
  bool driven = false;
  {
    auto job = std::make_unique<Impl::Job>();
    job->id = id;
    job->request = &request;
    job->waiter = &waiter;
    job->timeout = timeout;
    std::lock_guard lock(p.mu);
    if (p.driver == Impl::Driver::kLoop && p.loopThread == std::this_thread::get_id()) {
      return Fail(
          Errorf("an HTTP call cannot wait on the thread of the event loop that carries it"));
    }
    p.submitted.push_back(std::move(job));
    p.inbox.store(true);
    driven = p.driver != Impl::Driver::kNobody;
  }
  if (driven) p.waker->Wake();
  // A cancellation reaches whoever drives the pool, which ends the exchange
  // and hands back the context's error.
  std::stop_callback on_stop(ctx.StopToken(), [&p, &ctx, id] {
    Error cause = ctx.Err().value_or(Error(ErrCanceled));
    {
      std::lock_guard lock(p.mu);
      p.cancels.emplace_back(id, std::move(cause));
      p.inbox.store(true);
    }
    p.waker->Wake();
  });
  std::unique_lock lock(p.mu);
  while (!waiter.result) {
    if (p.driver == Impl::Driver::kNobody && !p.loopWants.load()) {
      p.driver = Impl::Driver::kCaller;
      lock.unlock();
      p.lead(waiter);
      lock.lock();
      p.driver = Impl::Driver::kNobody;
      p.cv.notify_all();
      continue;
    }
    p.cv.wait(lock);
  }
  return std::move(*waiter.result);
}

bool Pool::attach(platform::Poller& poller) {
  Impl& p = *impl_;
  if (p.broken) return false;
  {
    std::unique_lock lock(p.mu);
    if (p.driver == Impl::Driver::kLoop || p.loopWants.load()) return false;
    p.loopWants.store(true);
    p.waker->Wake();  // a caller driving the pool hands over at its next round
    p.cv.wait(lock, [&] { return p.driver == Impl::Driver::kNobody; });
    p.loopWants.store(false);
    p.driver = Impl::Driver::kLoop;
    p.loopThread = std::this_thread::get_id();
  }
  p.watchOn(&poller);
  return true;
}

void Pool::detach() {
  Impl& p = *impl_;
  std::vector<std::uint64_t> mine;
  for (const auto& [id, job] : p.live) {
    if (job->done) mine.push_back(id);
  }
  for (auto id : mine) {
    auto node = p.live.extract(id);
    curl_multi_remove_handle(p.multi, node.mapped()->transfer->easy);
    (void)node.mapped()->transfer->Finish(CURLE_OK, std::nullopt);
    p.giveBack(std::move(node.mapped()->transfer));
  }
  p.loopLive = 0;
  p.failed.clear();
  p.watchOn(nullptr);
  {
    std::lock_guard lock(p.mu);
    p.driver = Impl::Driver::kNobody;
    p.loopThread = {};
  }
  p.cv.notify_all();  // a blocking call still waiting drives from now on
}

std::uint64_t Pool::start(Request request, Done done, std::chrono::milliseconds timeout) {
  Impl& p = *impl_;
  auto job = std::make_unique<Impl::Job>();
  if (p.broken) {
    const std::uint64_t id = p.nextID.fetch_add(1, std::memory_order_relaxed) + 1;
    p.failed.push_back({*p.broken, std::move(done)});
    return id;
  }
  job->id = p.nextID.fetch_add(1, std::memory_order_relaxed) + 1;
  job->owned = std::move(request);
  job->request = &job->owned;
  job->done = std::move(done);
  job->timeout = timeout;
  const std::uint64_t id = job->id;
  p.add(std::move(job));
  return id;
}

void Pool::CloseIdle() {
  Impl& p = *impl_;
  {
    std::lock_guard lock(p.mu);
    if (p.broken || p.driver != Impl::Driver::kNobody || !p.submitted.empty()) return;
    p.driver = Impl::Driver::kCaller;
  }
  if (p.live.empty()) {
    // A multi handle's cache cannot be emptied on its own; a new handle
    // starts with none (the TLS sessions stay, in the share).
    if (CURLM* fresh = p.makeMulti()) {
      curl_multi_cleanup(p.multi);
      p.multi = fresh;
      p.timer.reset();
    }
  }
  {
    std::lock_guard lock(p.mu);
    p.driver = Impl::Driver::kNobody;
  }
  p.cv.notify_all();
}

void Pool::cancel(std::uint64_t id, const Error& cause) { impl_->end(id, CURLE_OK, cause); }

size_t Pool::running() const { return impl_->loopLive + impl_->failed.size(); }

int Pool::timeoutMs() const { return impl_->timeoutMs(); }

void Pool::perform(std::span<const platform::PollItem> ready) { impl_->perform(ready); }

}  // namespace vexa::http
