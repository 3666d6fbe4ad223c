#include "shared/http/transfer.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/strings.h"
#include "shared/http/failure.h"
#include "shared/platform/tcp.h"
#include "shared/platform/trust.h"

namespace vexa::http::internal {

namespace {

// Never reserve more than this up front from a Content-Length the peer announced.
constexpr size_t kMaxReserve = size_t{8} << 20;
// What curl reads from a socket at once: large results arrive in a few reads
// instead of one per 16 KiB. Only what arrives is touched, so small replies
// cost no more memory.
constexpr long kReceiveBuffer = 256L << 10;

bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

bool equalFold(std::string_view a, std::string_view b) {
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
Result<void> checkRequest(const Request& request) {
  if (!isToken(request.Method)) return Fail(Errorf("invalid HTTP method {}", Quote(request.Method)));
  if (request.URL.empty() || HasControlChars(request.URL) || request.URL.find(' ') != std::string::npos) {
    return Fail(Errorf("invalid URL {}", Quote(request.URL)));
  }
  for (const auto& [name, value] : request.Headers) {
    if (!isToken(name)) return Fail(Errorf("invalid header name {}", Quote(name)));
    if (HasControlChars(value)) {
      return Fail(Errorf("invalid value for header {}: control characters are not allowed", name));
    }
  }
  return {};
}

std::string_view effectiveURL(CURL* easy) {
  const char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr ? std::string_view(url) : std::string_view();
}

// Every new connection gets its bound on unacknowledged data before it connects.
int onSocket(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    (void)platform::LimitUnacknowledged(static_cast<std::intptr_t>(socket), kUnacknowledgedLimit);
  }
  return CURL_SOCKOPT_OK;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response came before, or this is the first.
    t->Answer.Headers.clear();
    t->HeadersDone = false;
    t->LimitKnown = false;
    int status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    t->Answer.Status = status;
    return n;
  }
  if (line.empty()) {
    if (t->Answer.Status >= 200) t->HeadersDone = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimSpace(line.substr(colon + 1));
  if (equalFold(name, "content-length")) {
    size_t announced = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
    if (ec == std::errc() && p == value.data() + value.size()) {
      const bool ok = t->Answer.Status >= 200 && t->Answer.Status < 300;
      t->Answer.Body.reserve(std::min({announced, ok ? t->MaxBody : t->MaxErrorBody, kMaxReserve}));
    }
  }
  if (t->KeepHeaders) t->Answer.Headers.emplace_back(ToLower(name), std::string(value));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->LimitKnown) {
    const int status = t->Answer.Status;
    t->Limit = status >= 200 && status < 300 ? t->MaxBody : t->MaxErrorBody;
    t->LimitKnown = true;
  }
  auto& body = t->Answer.Body;
  const size_t room = t->Limit - std::min(t->Limit, body.size());
  if (n > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    body.append(data, room);
    t->Truncated = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

}  // namespace

void GlobalInit() {
  // A function-local static runs once, even when clients are made on several threads at once.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

bool sleptBetween(std::chrono::system_clock::time_point wall_before,
                  std::chrono::steady_clock::time_point steady_before,
                  std::chrono::system_clock::time_point wall_now,
                  std::chrono::steady_clock::time_point steady_now) {
  constexpr auto kAsleep = std::chrono::seconds(30);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now - wall_before);
  const auto steady =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_now - steady_before);
  return wall - steady > kAsleep;
}

Result<void> validateRequest(const Request& request) {
  if (auto ok = checkRequest(request); !ok) {
    return Fail(Wrapf(Error(ErrInvalidRequest), "{}", ok.error().Message()));
  }
  return {};
}

Transfer::Transfer(CURLSH* share) : Easy(curl_easy_init()) {
  if (Easy == nullptr) return;
  if (share != nullptr) curl_easy_setopt(Easy, CURLOPT_SHARE, share);
  curl_easy_setopt(Easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, Errbuf);
  curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(Easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(Easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(Easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The OS trust store where libcurl can use it (Windows); elsewhere the bundle
  // of the system the program runs on (see Prepare).
  curl_easy_setopt(Easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(Easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Prepare decides which proxy, if any, each request goes through; libcurl
  // must not bypass it again by a no_proxy of its own reading.
  curl_easy_setopt(Easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(Easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(Easy, CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
  curl_easy_setopt(Easy, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
  curl_easy_setopt(Easy, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(Easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(Easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(Easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, this);
}

Transfer::~Transfer() {
  if (Easy != nullptr) curl_easy_cleanup(Easy);
  curl_slist_free_all(Headers);
}

Result<void> Transfer::Prepare(const Request& request, std::chrono::milliseconds timeout) {
  if (auto ok = validateRequest(request); !ok) return ok;
  auto chosen = ProxyFor(request.URL);
  if (!chosen) return Fail(chosen.error());
  ChosenProxy = std::move(*chosen);
  // An empty proxy also keeps libcurl from reading one from the environment.
  curl_easy_setopt(Easy, CURLOPT_PROXY, ChosenProxy ? ChosenProxy->URL().c_str() : "");
  // The bundle of the system the program runs on, which may not be the one it
  // was built on, or the one SSL_CERT_FILE names as the request is made (none
  // on Windows, where the system store serves).
  const std::optional<std::string> bundle = platform::CertificateBundle();
  const std::optional<std::string> directory = platform::CertificateDirectory();
  if (bundle) curl_easy_setopt(Easy, CURLOPT_CAINFO, bundle->c_str());
  if (directory) curl_easy_setopt(Easy, CURLOPT_CAPATH, directory->c_str());

  // Headers: a later entry replaces an earlier one with the same name.
  curl_slist_free_all(Headers);
  Headers = nullptr;
  bool has_content_type = false;
  {
    std::vector<const std::pair<std::string, std::string>*> kept;
    kept.reserve(request.Headers.size());
    for (const auto& h : request.Headers) {
      auto same = std::find_if(kept.begin(), kept.end(), [&](const auto* k) { return equalFold(k->first, h.first); });
      if (same != kept.end()) {
        *same = &h;
      } else {
        kept.push_back(&h);
      }
    }
    std::string line;
    for (const auto* h : kept) {
      if (equalFold(h->first, "content-type")) has_content_type = true;
      line.assign(h->first);
      // "Name;" is curl's way to send a header with an empty value.
      if (h->second.empty()) {
        line.push_back(';');
      } else {
        line.append(": ").append(h->second);
      }
      Headers = curl_slist_append(Headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies, and no invented content type.
    Headers = curl_slist_append(Headers, "Expect:");
    if (!has_content_type) Headers = curl_slist_append(Headers, "Content-Type:");
  }

  Answer = Response{};
  MaxBody = request.MaxBody;
  MaxErrorBody = request.MaxErrorBody;
  KeepHeaders = request.KeepHeaders;
  Limit = 0;
  LimitKnown = false;
  HeadersDone = false;
  Truncated = false;
  Errbuf[0] = '\0';
  Idempotent = request.Idempotent;
  RequestSent = false;
  Resent = false;
  ResendRefused = false;
  ResendPending = false;
  Sends = 0;
  ConnectsSeen = 0;

  curl_easy_setopt(Easy, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(Easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(Easy, CURLOPT_FRESH_CONNECT, 0L);
  // h2 where TLS can negotiate it (ALPN), HTTP/1.1 otherwise. Over TLS a call
  // that finds a connection still being set up waits to learn whether it can
  // share it rather than opening one of its own; in the clear nothing is
  // negotiated, so there is nothing to wait for.
  TLS = startsWithFold(request.URL, "https:");
  curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION,
                   TLS ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(Easy, CURLOPT_PIPEWAIT, TLS ? 1L : 0L);
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
  if (request.Method == "GET" || request.Method == "HEAD") {
    curl_easy_setopt(Easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(Easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(Easy, CURLOPT_NOBODY, request.Method == "HEAD" ? 1L : 0L);
  } else {
    curl_easy_setopt(Easy, CURLOPT_NOBODY, 0L);
    // The body is sent from the caller's buffer, not copied.
    curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(Easy, CURLOPT_CUSTOMREQUEST, request.Method == "POST" ? nullptr : request.Method.c_str());
  }
  return {};
}

bool Transfer::DiedBeforeReply(CURLcode result) {
  if (result == CURLE_OK || HeadersDone || Answer.Status != 0 || Sends == 0) return false;
  if (!ResendRefused) {
    switch (result) {
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_PARTIAL_FILE:  // an h2 connection that ended under a stream with no reply yet
        break;
      default:
        return false;
    }
  }
  long sent = 0;
  if (curl_easy_getinfo(Easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0)
    RequestSent = true;
  return true;
}

Result<Response> Transfer::Finish(CURLcode result, const std::optional<Error>& stopped) {
  // Nothing of this call may stay referenced by the handle once it is used again.
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(Headers);
  Headers = nullptr;

  if (stopped) {
    if (HeadersDone) return Fail(Wrapf(Error(ErrReadBody), "{}: {}", ErrReadBody.Text(), *stopped));
    return Fail(*stopped);
  }
  if (result == CURLE_WRITE_ERROR && Truncated) {
    result = CURLE_OK;
    Answer.Truncated = true;
  }
  if (result != CURLE_OK) {
    const bool lost = LostBeforeReply(result);
    // A resend the pool refused ended in its own abort, which says nothing of what happened.
    std::string text = ResendRefused       ? std::string(ErrConnectionLost.Text())
                       : Errbuf[0] != '\0' ? std::string(Errbuf)
                                           : std::string(curl_easy_strerror(result));
    if (HeadersDone) return Fail(Wrapf(Error(ErrReadBody), "{}: {}", ErrReadBody.Text(), text));
    std::string told = FailureText(Easy, effectiveURL(Easy), result, text, ChosenProxy);
    if (lost) return Fail(Wrapf(Error(ErrConnectionLost), "{}", told));
    return Fail(Error::New(std::move(told)));
  }
  if (ChosenProxy) {
    if (auto refused = ForwardRefusalText(effectiveURL(Easy), Answer.Status, ChosenProxy)) {
      return Fail(Error::New(std::move(*refused)));
    }
  }
  return std::move(Answer);
}

}  // namespace vexa::http::internal
