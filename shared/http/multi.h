// HTTP exchanges driven by an event loop: while a Multi exists, its loop
// drives a Pool (pool.h), by default the process's, telling it which sockets
// are ready, so any number of exchanges run on the loop's thread with no
// thread or wait of their own. Blocking calls other threads make on the same
// pool meanwhile run on this loop too, and every exchange shares the pool's
// connections (an exchange ended early closes its own, or over HTTP/2 its
// stream).
//
// The pool's sockets and its waker are watched through the loop's Poller; the
// loop waits at most TimeoutMs and hands back what it saw on them (Perform).
// A finished exchange's callback runs inside Perform or Cancel, never inside
// curl, so it may start or cancel others.
//
// Requests, responses and errors are those of client.h; every exchange is
// bounded by the Multi's time limit. Thread safety: a Multi belongs to one
// thread. A second Multi made while another loop drives the process's pool
// gets a pool of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "shared/core/error.h"
#include "shared/http/client.h"
#include "shared/http/pool.h"
#include "shared/platform/poll.h"
#include "shared/platform/poller.h"

namespace vexa::http {

class Multi {
 public:
  using TransferID = std::uint64_t;
  using Done = std::function<void(Result<Response>)>;

  Multi(std::chrono::milliseconds timeout, platform::Poller& poller);
  Multi(std::chrono::milliseconds timeout, platform::Poller& poller, std::shared_ptr<Pool> pool);
  ~Multi();  // ends what it started and still runs without calling back
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Starts an exchange; `done` runs exactly once with its outcome, later (on a
  // Perform or a Cancel, never within Start). A request that cannot be made
  // ends that way too, with an error that Is(ErrInvalidRequest).
  TransferID Start(Request request, Done done);
  // Ends a running exchange now and closes its connection: its `done` runs
  // before Cancel returns, with `cause` (wrapped in ErrReadBody once the
  // response's headers had arrived). Ids that are not running are ignored.
  void Cancel(TransferID id, const Error& cause);
  // Exchanges started here and not yet done.
  size_t Running() const;

  // Milliseconds until curl must be called again whatever happens (0: now), or -1.
  int TimeoutMs() const;
  // Acts on curl's sockets among the `ready` ones (others are ignored) and on
  // curl's timer when it is due, and calls back for the exchanges that ended.
  void Perform(std::span<const platform::PollItem> ready);

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace vexa::http
