#include "testing/connect_proxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>

#include "shared/core/strings.h"
#include "shared/crypto/crypto.h"

namespace vexa::testing {

namespace {

using namespace std::chrono_literals;

// Waits are sliced so that a stop (or the other half of a tunnel ending) is
// noticed within this long.
constexpr auto kSlice = 50ms;
constexpr size_t kMaxHead = 64 * 1024;

// Calls `visit` with each header line of a request head (the lines after the
// request line) until it returns false.
template <typename Visit>
void forEachHeaderLine(std::string_view head, Visit visit) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    if (!visit(head.substr(start, end == std::string_view::npos ? head.npos : end - start))) return;
    at = end;
  }
}

// The value of header `name` (lower case) in a request head, "" when absent.
std::string header(std::string_view head, std::string_view name) {
  std::string found;
  forEachHeaderLine(head, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || ToLower(line.substr(0, colon)) != name) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    found = std::string(value);
    return false;
  });
  return found;
}

size_t contentLength(std::string_view head) {
  const std::string value = header(head, "content-length");
  size_t n = 0;
  std::from_chars(value.data(), value.data() + value.size(), n);
  return n;
}

// The port at the end of "host:port" or "[v6]:port", or 0.
int portOf(std::string_view authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos)
    return 0;
  int port = 0;
  std::from_chars(authority.data() + colon + 1, authority.data() + authority.size(), port);
  return port;
}

// The head of a forwarded request: the request line in origin form, without
// the headers meant for the proxy, and with "Connection: close".
std::string forwardedHead(std::string_view head, std::string_view method, std::string_view path) {
  std::string out;
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  forEachHeaderLine(head, [&](std::string_view line) {
    const std::string name = ToLower(line.substr(0, line.find(':')));
    if (!line.empty() && name != "proxy-authorization" && name != "proxy-connection" &&
        name != "connection") {
      out.append(line).append("\r\n");
    }
    return true;
  });
  out.append("Connection: close\r\n\r\n");
  return out;
}

// Copies what arrives on `from` to `to` until either side closes or `done` is set.
void pump(rawsock::Handle from, rawsock::Handle to, const std::atomic<bool>& stopping,
          std::atomic<bool>& done) {
  while (!stopping.load() && !done.load()) {
    auto got = rawsock::Receive(from, kSlice);
    if (!got) continue;
    if (got->empty() || !rawsock::SendAll(to, *got)) break;
  }
  done.store(true);
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode, std::string credentials)
    : credentials_(std::move(credentials)), mode_(mode) {
  acceptor_.Start([this](rawsock::Handle socket) { serve(socket); });
}

ConnectProxy::~ConnectProxy() { Stop(); }

std::string ConnectProxy::URL(std::string_view userinfo) const {
  std::string out = "http://";
  if (!userinfo.empty()) out.append(userinfo).append("@");
  return out + "127.0.0.1:" + std::to_string(acceptor_.Port());
}

void ConnectProxy::SetScript(std::string script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<ConnectProxy::Seen> ConnectProxy::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void ConnectProxy::Stop() { acceptor_.Stop(); }

void ConnectProxy::serve(rawsock::Handle client) {
  std::string buf;
  while (!stopping_.load()) {
    const size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf.size() > kMaxHead) break;
      auto got = rawsock::Receive(client, kSlice);
      if (!got) continue;
      if (got->empty()) break;
      buf += *got;
      continue;
    }
    if (mode_.load() == Mode::kSilent) {
      // Reads on and drops what comes, so the client's writes never block.
      buf.clear();
      continue;
    }
    const std::string head = buf.substr(0, end + 2);
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    Seen seen{head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1),
              header(head, "proxy-authorization")};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    if (seen.Target.starts_with("/")) {
      // Origin form: asked of the proxy itself, as a browser fetches its configuration script.
      std::string script;
      {
        std::lock_guard lock(mu_);
        script = script_;
      }
      rawsock::SendAll(
          client, seen.Target == "/proxy.pac" && !script.empty()
                      ? "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                        "Content-Length: " +
                            std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + script
                      : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    if (mode_.load() == Mode::kAskCredentials &&
        seen.ProxyAuthorization != "Basic " + crypto::Base64Encode(credentials_)) {
      const size_t length = contentLength(head);
      while (buf.size() < end + 4 + length && !stopping_.load()) {
        auto got = rawsock::Receive(client, kSlice);
        if (got && got->empty()) break;
        if (got) buf += *got;
      }
      buf.erase(0, std::min(buf.size(), end + 4 + length));
      rawsock::SendAll(
          client,
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"vexa-test\"\r\nContent-Length: 0\r\n\r\n");
      continue;
    }

    std::string_view target = seen.Target;
    std::string path = "/";
    if (seen.Method != "CONNECT") {
      // Absolute form: scheme "://" authority path.
      const size_t scheme_end = target.find("://");
      if (scheme_end == std::string_view::npos) break;
      target.remove_prefix(scheme_end + 3);
      const size_t slash = target.find('/');
      if (slash != std::string_view::npos) {
        path = std::string(target.substr(slash));
        target = target.substr(0, slash);
      }
    }
    const int fixed = targetPort_.load();
    const rawsock::Handle upstream = rawsock::ConnectLoopback(fixed != 0 ? fixed : portOf(target));
    if (upstream == rawsock::kInvalid) {
      rawsock::SendAll(
          client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    if (seen.Method == "CONNECT") {
      rawsock::SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      tunnel(client, upstream, buf.substr(end + 4));
    } else {
      // What came after the head (the body, or its start) goes as it is.
      rawsock::SendAll(upstream, forwardedHead(head, seen.Method, path));
      tunnel(client, upstream, buf.substr(end + 4));
    }
    rawsock::Close(upstream);
    break;
  }
  rawsock::Close(client);
}

void ConnectProxy::tunnel(rawsock::Handle client, rawsock::Handle target, std::string pending) {
  if (!pending.empty() && !rawsock::SendAll(target, pending)) return;
  std::atomic<bool> done{false};
  std::thread back([&] { pump(target, client, stopping_, done); });
  pump(client, target, stopping_, done);
  back.join();
}

}  // namespace vexa::testing
