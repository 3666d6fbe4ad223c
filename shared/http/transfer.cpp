#include "shared/http/transfer.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/strings.h"
#include "shared/http/failure.h"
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
  if (!isToken(request.method)) return Fail(Errorf("invalid HTTP method {}", Quote(request.method)));
  if (request.url.empty() || HasControlChars(request.url) || request.url.find(' ') != std::string::npos) {
    return Fail(Errorf("invalid URL {}", Quote(request.url)));
  }
  for (const auto& [name, value] : request.headers) {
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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) response came before, or this is the first.
    t->response.headers.clear();
    t->headersDone = false;
    t->limitKnown = false;
    int status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    t->response.status = status;
    return n;
  }
  if (line.empty()) {
    if (t->response.status >= 200) t->headersDone = true;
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
      const bool ok = t->response.status >= 200 && t->response.status < 300;
      t->response.body.reserve(std::min({announced, ok ? t->maxBody : t->maxErrorBody, kMaxReserve}));
    }
  }
  if (t->keepHeaders) t->response.headers.emplace_back(ToLower(name), std::string(value));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->limitKnown) {
    const int status = t->response.status;
    t->limit = status >= 200 && status < 300 ? t->maxBody : t->maxErrorBody;
    t->limitKnown = true;
  }
  auto& body = t->response.body;
  const size_t room = t->limit - std::min(t->limit, body.size());
  if (n > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    body.append(data, room);
    t->truncated = true;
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

Transfer::Transfer(CURLSH* share, std::chrono::milliseconds timeout) : easy(curl_easy_init()) {
  if (easy == nullptr) return;
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The OS trust store where libcurl can use it (Windows); elsewhere the bundle
  // of the system the program runs on (see Prepare).
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Prepare decides which proxy, if any, each request goes through; libcurl
  // must not bypass it again by a no_proxy of its own reading.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}

Result<void> Transfer::Prepare(const Request& request) {
  if (auto ok = checkRequest(request); !ok) {
    return Fail(Wrapf(Error(ErrInvalidRequest), "{}", ok.error().message()));
  }
  auto chosen = ProxyFor(request.url);
  if (!chosen) return Fail(chosen.error());
  ChosenProxy = std::move(*chosen);
  // An empty proxy also keeps libcurl from reading one from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, ChosenProxy ? ChosenProxy->URL().c_str() : "");
  // The bundle of the system the program runs on, which may not be the one it
  // was built on, or the one SSL_CERT_FILE names as the request is made (none
  // on Windows, where the system store serves).
  const std::optional<std::string> bundle = platform::CertificateBundle();
  const std::optional<std::string> directory = platform::CertificateDirectory();
  if (bundle) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle->c_str());
  if (directory) curl_easy_setopt(easy, CURLOPT_CAPATH, directory->c_str());

  // Headers: a later entry replaces an earlier one with the same name.
  curl_slist_free_all(headers);
  headers = nullptr;
  bool has_content_type = false;
  {
    std::vector<const std::pair<std::string, std::string>*> kept;
    kept.reserve(request.headers.size());
    for (const auto& h : request.headers) {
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
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip for larger bodies, and no invented content type.
    headers = curl_slist_append(headers, "Expect:");
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  }

  response = Response{};
  maxBody = request.max_body;
  maxErrorBody = request.max_error_body;
  keepHeaders = request.keep_headers;
  limit = 0;
  limitKnown = false;
  headersDone = false;
  truncated = false;
  errbuf[0] = '\0';

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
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
  return {};
}

Result<Response> Transfer::Finish(CURLcode result, const std::optional<Error>& stopped) {
  // Nothing of this call may stay referenced by the handle once it is used again.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  headers = nullptr;

  if (stopped) {
    if (headersDone) return Fail(Wrapf(Error(ErrReadBody), "{}: {}", ErrReadBody.text(), *stopped));
    return Fail(*stopped);
  }
  if (result == CURLE_WRITE_ERROR && truncated) {
    result = CURLE_OK;
    response.truncated = true;
  }
  if (result != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (headersDone) return Fail(Wrapf(Error(ErrReadBody), "{}: {}", ErrReadBody.text(), text));
    return Fail(Error::New(FailureText(easy, effectiveURL(easy), result, text, ChosenProxy)));
  }
  if (ChosenProxy) {
    if (auto refused = ForwardRefusalText(effectiveURL(easy), response.status, ChosenProxy)) {
      return Fail(Error::New(std::move(*refused)));
    }
  }
  return std::move(response);
}

}  // namespace vexa::http::internal
