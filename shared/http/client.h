// HTTP(S) client on libcurl, bound to cancellation contexts.
//
// A Client is a time limit and a Pool (pool.h): every Client of the process
// runs its calls on the process's one pool by default, so calls to one host
// share its connections and TLS sessions whichever Client, thread or event
// loop makes them. Every call is bounded by the client's overall time limit
// and by the context: cancelling the context or passing its deadline ends the
// transfer within milliseconds. TLS peers are always verified against the
// system trust store; each request goes through the proxy proxy.h chooses for
// it; redirects are not followed. A failure to connect is told in plain words
// (failure.h): the proxy and the setting that named it, or what is wrong with
// the server's certificate. h2 is offered by ALPN over TLS, with HTTP/1.1
// where the server does not take it.
//
// A request goes out once. Only an idempotent one (Request::Idempotent) is
// sent once more, on a connection opened after it first went out, when the
// connection it went out on turns out dead before any of the reply arrived;
// any request is, when none of it had reached the connection. Otherwise such
// a failure Is(ErrConnectionLost): the server may or may not have acted on it.
//
// Thread safety: Do may be called from any number of threads at once, but not
// from the thread of an event loop that drives the pool (multi.h).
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
// The connection failed after the request went out and before any of the
// reply arrived, and the request was not sent again: the server may or may
// not have received it and acted on it.
inline constexpr Sentinel ErrConnectionLost{
    "the connection was lost after the request went out and before any reply arrived"};

class Pool;

struct Request {
  std::string Method = "GET";
  std::string URL;
  // Names are sent as given; a later entry with the same name (any case) replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // At most this many body bytes are read for a 2xx / other status; the rest is dropped unread.
  size_t MaxBody = std::numeric_limits<size_t>::max();
  size_t MaxErrorBody = std::numeric_limits<size_t>::max();
  // Whether Response::headers is filled; a caller that never reads them spares the copies.
  bool KeepHeaders = true;
  // The server may receive the request twice without harm (it only reads):
  // it may be sent once more when its connection dies before the reply.
  bool Idempotent = false;
};

struct Response {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // names lower-cased
  std::string Body;
  // The body went past the request's limit: `body` holds its first bytes, the
  // rest was never read and the connection was closed.
  bool Truncated = false;
};

class Client {
 public:
  // Calls on the process's pool.
  explicit Client(std::chrono::milliseconds timeout);
  Client(std::chrono::milliseconds timeout, std::shared_ptr<Pool> pool);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the response. A header value holding a line
  // break or another control character is refused before anything is sent.
  // A refused request Is(ErrInvalidRequest); on failure after the headers
  // arrived the error Is(ErrReadBody), and on a connection lost before any
  // of it Is(ErrConnectionLost). A cancelled context gives its own error.
  Result<Response> Do(const Context& ctx, const Request& request);

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace vexa::http
