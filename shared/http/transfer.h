// One HTTP exchange on a curl easy handle, as the pool (pool.h) runs it for the
// blocking Client and the event-driven Multi. Prepare validates a Request and
// sets the options that differ per call; the header and body callbacks
// collect the Response; Finish turns the outcome into the errors client.h
// documents.
//
// Internal to the http package. Thread safety: a Transfer is used by one
// thread at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "shared/core/error.h"
#include "shared/http/client.h"
#include "shared/http/proxy.h"

namespace vexa::http::internal {

// The longest a connection may take to make: name lookup, TCP, a proxy's
// tunnel and the TLS handshake together. Shorter than the server's start-up
// deadline, so that the start-up call reports a proxy or a network that does
// not answer instead of running out of time.
inline constexpr std::chrono::milliseconds kConnectTimeout{9000};

// Makes sure libcurl is initialised; cheap after the first call.
void GlobalInit();
// The checks Prepare makes, without a handle. A refused request Is(ErrInvalidRequest).
Result<void> validateRequest(const Request& request);

// How long data sent on a connection may stay unacknowledged before the
// connection fails, and when an idle connection is first probed and then how
// often. A dead path fails a call within seconds instead of minutes, while a
// backend that takes long over a reply (the peer's kernel answers the probes)
// keeps its whole time limit.
inline constexpr std::chrono::milliseconds kUnacknowledgedLimit{15000};
inline constexpr long kKeepIdleSeconds = 15;
inline constexpr long kKeepIntervalSeconds = 5;

// Whether the machine slept between two moments, each read on the wall clock
// and the steady one: the steady clock stands still while the machine sleeps
// (Linux, macOS), so the wall clock ran well ahead of it. A wall clock set
// forward by more than that counts too, which costs one new connection.
bool sleptBetween(std::chrono::system_clock::time_point wall_before,
                  std::chrono::steady_clock::time_point steady_before,
                  std::chrono::system_clock::time_point wall_now,
                  std::chrono::steady_clock::time_point steady_now);

// An easy handle and the state of the exchange it carries.
struct Transfer {
  CURL* Easy = nullptr;
  std::uint64_t ID = 0;  // the owner's name for the exchange under way
  curl_slist* Headers = nullptr;
  Response Answer;
  size_t MaxBody = 0;
  size_t MaxErrorBody = 0;
  size_t Limit = 0;
  bool KeepHeaders = true;
  bool LimitKnown = false;
  bool HeadersDone = false;
  bool Truncated = false;
  std::optional<Proxy> ChosenProxy;  // the one the exchange goes through, if any
  char Errbuf[CURL_ERROR_SIZE] = {};
  // What the pool's rule for sending a request again needs to know: whether
  // it may be (Request::Idempotent), whether some attempt already handed
  // bytes of it to a connection, whether it went out again, and whether the
  // pool stopped libcurl from sending it again on its own.
  bool Idempotent = false;
  bool RequestSent = false;
  bool Resent = false;
  bool ResendRefused = false;
  bool ResendPending = false;  // the pool is sending it again: the next look lets it go
  bool TLS = false;       // the request's URL is https
  int Sends = 0;          // times the request was let go out
  long ConnectsSeen = 0;  // connections libcurl had opened for it at the last look

  // Makes the easy handle with the options every call shares: verified TLS,
  // no redirects, no signals, kConnectTimeout for making the connection, TCP
  // keep-alive and a bound on unacknowledged data, and the callbacks that fill
  // `response`. `share` may be null.
  explicit Transfer(CURLSH* share);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool Ok() const { return Easy != nullptr; }
  // Sets up the handle for `request`, which must outlive the exchange (its body
  // is sent from where it is), through the proxy ProxyFor chooses, bounded by
  // `timeout` as a whole. A refused request Is(ErrInvalidRequest); a proxy
  // setting that cannot be used fails with its own error.
  Result<void> Prepare(const Request& request, std::chrono::milliseconds timeout);
  // Whether an exchange that ended with curl's `result` failed on its
  // connection before any of the reply arrived (or because the pool refused
  // to let libcurl send it again), once the request had been let go on a
  // connection: a failure to make the connection (a proxy's refusal
  // included) is not one. Notes whether bytes of the request had gone out
  // (RequestSent).
  bool DiedBeforeReply(CURLcode result);
  // The same, after bytes of the request went out: the connection was lost,
  // and the server may or may not have acted on the request.
  bool LostBeforeReply(CURLcode result) { return DiedBeforeReply(result) && RequestSent; }
  // The outcome of an exchange that ran to its end with curl's `result`, or
  // that the caller stopped early for `stopped` (a cancellation); the handle
  // is left holding nothing of the call, ready for another.
  Result<Response> Finish(CURLcode result, const std::optional<Error>& stopped);
};

}  // namespace vexa::http::internal
