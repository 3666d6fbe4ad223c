// The HTTP connections of a process: one libcurl multi handle that carries
// every exchange, so that they all share one cache of connections, one cache
// of TLS sessions and one DNS cache. `serve`'s start-up exchanges (the
// backend's initialize, the playbook), its event loop, token refreshes on its
// worker and `status` all run on Process(): the first tools/list after
// start-up goes out on the connection start-up opened, a burst of calls to an
// h2 backend shares one connection, and a new connection resumes the TLS
// session of an earlier one instead of making a full handshake.
//
// Why one multi handle rather than libcurl's share interface: a share can hold
// the connection cache too (CURL_LOCK_DATA_CONNECT), but libcurl's
// documentation warns that a connection must not be used from two threads at
// once, which easy handles running concurrently on several threads with one
// shared cache would risk, and h2 multiplexing happens only among the
// transfers of one multi handle. So every exchange is a transfer of the one
// multi handle, and one thread at a time drives it:
//   - the event loop that attached it (http::Multi), while that loop runs;
//     blocking calls from other threads (a token refresh on the server's
//     worker) hand their exchange to the loop and wait for its outcome;
//   - otherwise the blocking callers themselves (http::Client): the first
//     caller drives every exchange of the pool until its own has ended, then
//     one still waiting takes over (a leader and followers), so there is no
//     thread of the pool's own and `status` or `login` start none.
// The share interface holds only the TLS sessions, which libcurl otherwise
// keeps per easy handle.
//
// The pool keeps up to kMaxConnections connections, also after a burst over
// HTTP/1.1 opened several (by default libcurl's cache shrinks with the number
// of transfers running, and closes them again), and reuses an idle one for up
// to kMaxIdle. Idle connections get TCP keep-alive probes, which keep
// middleboxes from forgetting them and find a path that died. libcurl 7.88
// sends HTTP/2 PING frames only from curl_easy_upkeep on handles of
// curl_easy_perform's own multi handle, never for an application's multi
// handle, so that is what an idle h2 connection gets too; where the backend
// closed one, the next call connects again and resumes the TLS session.
//
// Thread safety: a Pool may be shared by any number of threads, through
// Client (any thread) and Multi (its loop's thread). At most one event loop
// drives a pool at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "shared/core/context.h"
#include "shared/core/error.h"
#include "shared/http/client.h"
#include "shared/platform/poll.h"
#include "shared/platform/poller.h"

namespace vexa::http {

class Pool {
 public:
  static constexpr long kMaxConnections = 64;
  static constexpr std::chrono::minutes kMaxIdle{15};

  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool of the process, made on first use; it is never destroyed, since
  // a blocking call may still run on another thread as the process ends.
  static const std::shared_ptr<Pool>& Process();

  // Closes every connection the pool keeps, when no exchange runs and nobody
  // drives it (otherwise it does nothing): a server about to stop then need
  // not wait for its clients to hang up first. Tests call it before stopping
  // their servers.
  void CloseIdle();

 private:
  friend class Client;
  friend class Multi;
  using Done = std::function<void(Result<Response>)>;

  // A blocking exchange (Client::Do).
  Result<Response> run(const Context& ctx, const Request& request,
                       std::chrono::milliseconds timeout);
  // The event loop of `poller`'s thread drives the pool from now on; false
  // when another loop already does. Waits for a caller that is driving it to
  // hand over, which it does within one round.
  bool attach(platform::Poller& poller);
  // The loop stops driving the pool: what it started and has not ended is
  // dropped without calling back; blocking calls go on without it.
  void detach();
  // The loop's exchanges (multi.h); on the loop's thread only.
  std::uint64_t start(Request request, Done done, std::chrono::milliseconds timeout);
  void cancel(std::uint64_t id, const Error& cause);
  size_t running() const;
  int timeoutMs() const;
  void perform(std::span<const platform::PollItem> ready);

  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::http
