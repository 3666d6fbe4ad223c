#include "shared/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <stop_token>

#include "shared/core/strings.h"

namespace vexa::http {

namespace {

// Idle transfer slots kept per client; more concurrent calls than this still
// work, their slots are simply closed afterwards instead of being kept.
constexpr size_t kMaxIdleSlots = 64;
// Never reserve more than this up front from a Content-Length the peer announced.
constexpr size_t kMaxReserve = size_t{8} << 20;

void GlobalInit() {
  // A function-local static runs once, even when clients are made on several threads at once.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Refuses anything that would let a caller's text end a header line early
// (header injection) or that curl would send in a form the caller did not mean.
Result<void> CheckRequest(const Request& request) {
  if (!IsToken(request.method)) return Fail(Errorf("invalid HTTP method {}", Quote(request.method)));
  if (request.url.empty() || HasControlChars(request.url) || request.url.find(' ') != std::string::npos) {
    return Fail(Errorf("invalid URL {}", Quote(request.url)));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Fail(Errorf("invalid header name {}", Quote(name)));
    if (HasControlChars(value)) {
      return Fail(Errorf("invalid value for header {}: control characters are not allowed", name));
    }
  }
  return {};
}

// Per-call state the curl callbacks write into.
struct Exchange {
  Response response;
  size_t max_body = 0;
  size_t max_error_body = 0;
  size_t limit = 0;
  bool limit_known = false;
  bool headers_done = false;
  bool truncated = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response came before, or this is the first.
    ex->response.headers.clear();
    ex->headers_done = false;
    ex->limit_known = false;
    int status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    ex->response.status = status;
    return n;
  }
  if (line.empty()) {
    if (ex->response.status >= 200) ex->headers_done = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = ToLower(line.substr(0, colon));
  std::string value(TrimSpace(line.substr(colon + 1)));
  if (name == "content-length") {
    size_t announced = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
    if (ec == std::errc() && p == value.data() + value.size()) {
      size_t limit = ex->response.status >= 200 && ex->response.status < 300 ? ex->max_body : ex->max_error_body;
      ex->response.body.reserve(std::min({announced, limit, kMaxReserve}));
    }
  }
  ex->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!ex->limit_known) {
    const int status = ex->response.status;
    ex->limit = status >= 200 && status < 300 ? ex->max_body : ex->max_error_body;
    ex->limit_known = true;
  }
  auto& body = ex->response.body;
  const size_t room = ex->limit - std::min(ex->limit, body.size());
  if (n > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    body.append(data, room);
    ex->truncated = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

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
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Slot(CURLSH* share, std::chrono::milliseconds timeout) : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (easy == nullptr) return;
    // Options that are the same for every call of this client.
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The OS trust store where libcurl can use it (Windows); elsewhere the system bundle.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  }
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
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
    GlobalInit();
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
    if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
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
  if (auto ok = CheckRequest(request); !ok) {
    return Fail(Wrapf(Error(kErrInvalidRequest), "{}", ok.error().message()));
  }
  if (auto err = ctx.Err()) return Fail(*err);

  auto slot = Acquire();
  if (!slot) return Fail(Errorf("could not start an HTTP transfer"));
  CURL* easy = slot->easy;
  CURLM* multi = slot->multi;

  // Headers: a later entry replaces an earlier one with the same name.
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  {
    std::vector<const std::pair<std::string, std::string>*> kept;
    kept.reserve(request.headers.size());
    for (const auto& h : request.headers) {
      auto same = std::find_if(kept.begin(), kept.end(), [&](const auto* k) { return EqualFold(k->first, h.first); });
      if (same != kept.end()) {
        *same = &h;
      } else {
        kept.push_back(&h);
      }
    }
    std::string line;
    for (const auto* h : kept) {
      if (EqualFold(h->first, "content-type")) has_content_type = true;
      line.assign(h->first);
      // "Name;" is curl's way to send a header with an empty value.
      if (h->second.empty()) {
        line.push_back(';');
      } else {
        line.append(": ").append(h->second);
      }
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies, and no invented content type.
    headers = curl_slist_append(headers, "Expect:");
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  }

  Exchange ex;
  ex.max_body = request.max_body;
  ex.max_error_body = request.max_error_body;
  slot->errbuf[0] = '\0';

  // Only what differs between calls is set here; the rest was set when the slot was made.
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  if (request.method == "GET" || request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    // The body is sent from the caller's buffer, not copied.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method == "POST" ? nullptr : request.method.c_str());
  }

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
  // Nothing of this call may stay referenced by the handle once it is pooled again.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_slist_free_all(headers);

  std::string detail = slot->errbuf;
  Release(std::move(slot));

  if (stopped) {
    Error cause = ctx.Err().value_or(Error(kErrCanceled));
    if (ex.headers_done) return Fail(Wrapf(Error(kErrReadBody), "{}: {}", kErrReadBody.text(), cause));
    return Fail(cause);
  }
  if (mc != CURLM_OK) {
    return Fail(Errorf("HTTP transfer failed: {}", curl_multi_strerror(mc)));
  }
  if (result == CURLE_WRITE_ERROR && ex.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string text = detail.empty() ? curl_easy_strerror(result) : detail;
    if (ex.headers_done) return Fail(Wrapf(Error(kErrReadBody), "{}: {}", kErrReadBody.text(), text));
    return Fail(Error::New(std::move(text)));
  }
  return std::move(ex.response);
}

}  // namespace vexa::http
