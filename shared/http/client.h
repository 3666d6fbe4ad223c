// HTTP(S) client on libcurl, bound to cancellation contexts.
//
// One Client per logical peer (the backend's JSON-RPC endpoint, the token
// endpoint, the playbook endpoint). A Client keeps a pool of connections and
// TLS sessions that its calls share, across threads, so sequential calls to
// one host reuse one connection. Every call is bounded by the client's overall
// time limit and by the context: cancelling the context or passing its
// deadline ends the transfer within milliseconds. TLS peers are always
// verified against the system trust store; each request goes through the
// proxy proxy.h chooses for it; redirects are not followed. A failure to
// connect is told in plain words (failure.h): the proxy and the setting that
// named it, or what is wrong with the server's certificate.
//
// Thread safety: Do may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/core/context.h"
#include "shared/core/error.h"

namespace vexa::http {

// The failure happened after the response's status and headers had arrived,
// while the body was being read. Transport failures before that do not carry it.
inline constexpr Sentinel ErrReadBody{"error reading the response body"};
// The request was refused before anything was sent (a malformed method or URL,
// or a header name or value that could end a header line early).
inline constexpr Sentinel ErrInvalidRequest{"invalid HTTP request"};

struct Request {
  std::string method = "GET";
  std::string url;
  // Names are sent as given; a later entry with the same name (any case) replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // At most this many body bytes are read for a 2xx / other status; the rest is dropped unread.
  size_t max_body = std::numeric_limits<size_t>::max();
  size_t max_error_body = std::numeric_limits<size_t>::max();
  // Whether Response::headers is filled; a caller that never reads them spares the copies.
  bool keep_headers = true;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // The body went past the request's limit: `body` holds its first bytes, the
  // rest was never read and the connection was closed.
  bool truncated = false;
};

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the response. A header value holding a line
  // break or another control character is refused before anything is sent.
  // A refused request Is(ErrInvalidRequest); on failure after the headers
  // arrived the error Is(ErrReadBody). A cancelled context gives its own error.
  Result<Response> Do(const Context& ctx, const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::http
