#include "shared/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <stop_token>

#include "shared/http/transfer.h"

namespace vexa::http {

namespace {

// Idle transfer slots kept per client; more concurrent calls than this still
// work, their slots are simply closed afterwards instead of being kept.
constexpr size_t kMaxIdleSlots = 64;

// Locks for the data the client's slots share (DNS cache, TLS sessions).
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mu[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) { static_cast<ShareLocks*>(user)->mu[data].unlock(); }

// One transfer slot: a multi handle driving one easy handle. The easy handle
// keeps its connection in the multi handle's cache between calls, so a slot
// taken again for the same host reuses its connection. Slots are used by one
// call at a time; curl does not support sharing live connections between
// threads, so connections stay per slot while DNS and TLS sessions are shared.
struct Slot {
  CURLM* multi = nullptr;
  internal::Transfer transfer;

  Slot(CURLSH* share, std::chrono::milliseconds timeout) : multi(curl_multi_init()), transfer(share, timeout) {}
  ~Slot() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

}  // namespace

struct Client::Impl {
  std::chrono::milliseconds timeout;
  ShareLocks locks;
  CURLSH* share = nullptr;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Slot>> idle;

  explicit Impl(std::chrono::milliseconds t) : timeout(t) {
    internal::GlobalInit();
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
      curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    idle.clear();  // every easy handle goes before the share they use
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>(share, timeout);
    if (slot->multi == nullptr || !slot->transfer.Ok()) return nullptr;
    return slot;
  }

  void Release(std::unique_ptr<Slot> slot) {
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < kMaxIdleSlots) {
        idle.push_back(std::move(slot));
        return;
      }
    }
    slot.reset();  // one too many: closed, outside the lock
  }

  Result<Response> Do(const Context& ctx, const Request& request);
};

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {}
Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& request) { return impl_->Do(ctx, request); }

Result<Response> Client::Impl::Do(const Context& ctx, const Request& request) {
  auto slot = Acquire();
  if (!slot) return Fail(Errorf("could not start an HTTP transfer"));
  internal::Transfer& transfer = slot->transfer;
  auto prepared = transfer.Prepare(request);
  std::optional<Error> done_before = prepared ? ctx.Err() : std::nullopt;
  if (!prepared || done_before) {
    (void)transfer.Finish(CURLE_OK, std::nullopt);
    Release(std::move(slot));
    return Fail(prepared ? *done_before : prepared.error());
  }
  CURL* easy = transfer.easy;
  CURLM* multi = slot->multi;

  CURLcode result = CURLE_OK;
  bool stopped = false;
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc == CURLM_OK) {
    std::atomic<bool> stop_flag{false};
    {
      // Wakes the poll below the moment the context is cancelled or its deadline passes.
      std::stop_callback wake(ctx.StopToken(), [&] {
        stop_flag.store(true, std::memory_order_release);
        curl_multi_wakeup(multi);
      });
      // Each round first lets curl take in whatever has arrived, also after a stop,
      // so that a reply already received is reported for what it is.
      for (;;) {
        const bool stop = stop_flag.load(std::memory_order_acquire);
        int running = 0;
        mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) break;
        bool finished = false;
        int pending = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            result = msg->data.result;
            finished = true;
          }
        }
        if (finished || running == 0) break;
        if (stop) {
          stopped = true;
          break;
        }
        // curl shortens this wait to its own next timeout.
        mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) break;
      }
    }
    // Removing an unfinished transfer closes its connection; a finished one goes back to the cache.
    curl_multi_remove_handle(multi, easy);
  }
  std::optional<Error> stopped_by;
  if (stopped) stopped_by = ctx.Err().value_or(Error(ErrCanceled));
  auto outcome = transfer.Finish(result, stopped_by);
  Release(std::move(slot));
  if (!stopped && mc != CURLM_OK) return Fail(Errorf("HTTP transfer failed: {}", curl_multi_strerror(mc)));
  return outcome;
}

}  // namespace vexa::http
