// HTTP exchanges driven by an event loop: one curl multi handle that the loop
// tells which sockets are ready, so any number of exchanges run on the loop's
// thread with no thread or wait of their own. Connections are kept and reused
// between exchanges to the same host; an exchange ended early closes its own.
//
// curl's sockets are watched through the loop's Poller as curl asks; the loop
// waits at most TimeoutMs and hands back what it saw on them (Perform). A
// finished exchange's callback runs inside Perform or Cancel, never inside
// curl, so it may start or cancel others.
//
// Requests, responses and errors are those of client.h; every exchange is
// bounded by the Multi's time limit. Thread safety: a Multi belongs to one
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "shared/core/error.h"
#include "shared/http/client.h"
#include "shared/platform/poll.h"
#include "shared/platform/poller.h"

namespace vexa::http {

class Multi {
 public:
  using TransferID = std::uint64_t;
  using Done = std::function<void(Result<Response>)>;

  Multi(std::chrono::milliseconds timeout, platform::Poller& poller);
  ~Multi();  // ends what still runs without calling back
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
  // Exchanges started and not yet done.
  size_t Running() const;

  // Milliseconds until curl must be called again whatever happens (0: now), or -1.
  int TimeoutMs() const;
  // Acts on curl's sockets among the `ready` ones (others are ignored) and on
  // curl's timer when it is due, and calls back for the exchanges that ended.
  void Perform(std::span<const platform::PollItem> ready);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::http
