#include "testing/raw_http.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "shared/core/strings.h"

namespace vexa::testing {

namespace {

using namespace std::chrono_literals;

// Waits are sliced so that a stop is noticed within this long.
constexpr auto kSlice = 50ms;
constexpr size_t kMaxHead = 64 * 1024;

// The Content-Length of a request head, 0 when there is none.
size_t contentLength(std::string_view head) {
  const std::string text = ToLower(head);
  const auto at = text.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  size_t i = at + 17, n = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    n = n * 10 + (text[i] - '0');
  return n;
}

}  // namespace

bool RawConnection::Send(std::string_view data) {
  if (closed_ || stopping_.load()) return false;
  return rawsock::SendAll(socket_, data);
}

bool RawConnection::SendSlowly(std::string_view data, size_t piece,
                               std::chrono::milliseconds pause) {
  while (!data.empty()) {
    const size_t n = std::min(piece, data.size());
    if (!Send(data.substr(0, n))) return false;
    data.remove_prefix(n);
    std::this_thread::sleep_for(pause);
  }
  return true;
}

void RawConnection::Close() {
  if (closed_) return;
  closed_ = true;
  rawsock::Close(socket_);
}

void RawConnection::Reset() {
  if (closed_) return;
  closed_ = true;
  rawsock::CloseWithReset(socket_);
}

bool RawConnection::WaitForPeerClose(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!closed_ && !stopping_.load() && std::chrono::steady_clock::now() < until) {
    auto got = rawsock::Receive(socket_, kSlice);
    if (got && got->empty()) return true;
  }
  return false;
}

RawHTTPServer::RawHTTPServer(Handler handler) : handler_(std::move(handler)) {
  acceptor_.Start([this](rawsock::Handle socket) { serve(socket); });
}

RawHTTPServer::~RawHTTPServer() { Stop(); }

void RawHTTPServer::Stop() { acceptor_.Stop(); }

void RawHTTPServer::serve(rawsock::Handle socket) {
  RawConnection conn(socket, stopping_);
  std::string buf;
  while (!conn.Closed() && !stopping_.load()) {
    const auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf.size() > kMaxHead) break;
      auto got = rawsock::Receive(socket, kSlice);
      if (!got) continue;
      if (got->empty()) break;
      buf += *got;
      continue;
    }
    RawRequest req;
    req.Head = buf.substr(0, end + 2);
    const size_t length = contentLength(req.Head);
    bool complete = true;
    while (buf.size() < end + 4 + length) {
      if (stopping_.load()) return conn.Close();
      auto got = rawsock::Receive(socket, kSlice);
      if (!got) continue;
      if (got->empty()) {
        complete = false;
        break;
      }
      buf += *got;
    }
    if (!complete) break;
    req.Body = buf.substr(end + 4, length);
    buf.erase(0, end + 4 + length);
    const auto sp1 = req.Head.find(' ');
    const auto sp2 = req.Head.find(' ', sp1 + 1);
    req.Method = req.Head.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 != std::string::npos)
      req.Path = req.Head.substr(sp1 + 1, sp2 - sp1 - 1);
    handler_(conn, req);
  }
  conn.Close();
}

}  // namespace vexa::testing
