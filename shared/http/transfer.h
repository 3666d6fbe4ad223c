// One HTTP exchange on a curl easy handle: what the blocking Client and the
// event-driven Multi share. Prepare validates a Request and sets the options
// that differ per call; the header and body callbacks collect the Response;
// Finish turns the outcome into the errors client.h documents.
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

// An easy handle and the state of the exchange it carries.
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t id = 0;  // the owner's name for the exchange under way
  curl_slist* headers = nullptr;
  Response response;
  size_t maxBody = 0;
  size_t maxErrorBody = 0;
  size_t limit = 0;
  bool keepHeaders = true;
  bool limitKnown = false;
  bool headersDone = false;
  bool truncated = false;
  std::optional<Proxy> ChosenProxy;  // the one the exchange goes through, if any
  char errbuf[CURL_ERROR_SIZE] = {};

  // Makes the easy handle with the options every call shares: verified TLS,
  // no redirects, no signals, `timeout` for the whole exchange and
  // kConnectTimeout for making the connection, and the callbacks that fill
  // `response`. `share` may be null.
  Transfer(CURLSH* share, std::chrono::milliseconds timeout);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool Ok() const { return easy != nullptr; }
  // Sets up the handle for `request`, which must outlive the exchange (its body
  // is sent from where it is), through the proxy ProxyFor chooses. A refused
  // request Is(ErrInvalidRequest); a proxy setting that cannot be used fails
  // with its own error.
  Result<void> Prepare(const Request& request);
  // The outcome of an exchange that ran to its end with curl's `result`, or
  // that the caller stopped early for `stopped` (a cancellation); the handle
  // is left holding nothing of the call, ready for another.
  Result<Response> Finish(CURLcode result, const std::optional<Error>& stopped);
};

}  // namespace vexa::http::internal
