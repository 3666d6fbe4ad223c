// The accepting half of the tests' hand-made servers (the CONNECT proxy, the
// raw HTTP server, the TLS front): a listener on 127.0.0.1 (port chosen by the
// OS) and a thread that accepts connections and serves each on a thread of
// its own until the owner stops.
//
// Thread safety: Port and Connections may be called from any thread; Start
// and Stop from the owner's.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "testing/raw_socket.h"

namespace vexa::testing {

class Acceptor {
 public:
  // `stopping` is the owner's flag, which its connections watch too; Stop sets it.
  explicit Acceptor(std::atomic<bool>& stopping) : stopping_(stopping) {}
  ~Acceptor() { Stop(); }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Listens and serves each connection with `serve` on a thread of its own;
  // false when it could not listen.
  bool Start(std::function<void(rawsock::Handle)> serve);
  int Port() const { return port_; }  // -1 before a successful Start
  int Connections() const { return connections_.load(); }
  // Sets the flag, stops accepting and waits for every connection's thread.
  void Stop();

 private:
  void acceptLoop();

  std::atomic<bool>& stopping_;
  std::function<void(rawsock::Handle)> serve_;
  rawsock::Handle listener_ = rawsock::kInvalid;
  int port_ = -1;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::list<std::thread> threads_;  // guarded by mu_
};

}  // namespace vexa::testing
