// A TCP relay on 127.0.0.1 (port chosen by the OS) in front of a server on
// another loopback port, for the faults of a real network: it delays every
// byte by a set time each way (a round trip of twice that), it can make the
// connections established so far silently dead (black_hole.h: no FIN, no
// RST, nothing acknowledged, as when a laptop sleeps or changes networks),
// and it counts the connections it accepted.
//
// The delay applies to what flows through; TCP's own handshake with the
// relay is answered by the kernel at once, so a new connection costs one
// round trip less here than on a real network.
//
// Each connection gets a thread per direction; every wait is bounded and
// ends when the relay stops. Thread safety: every method may be called from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/raw_socket.h"

namespace vexa::testing {

class FaultRelay {
 public:
  // Relays to 127.0.0.1:`target_port`, each byte `one_way_delay` late.
  explicit FaultRelay(int target_port,
                      std::chrono::milliseconds one_way_delay = std::chrono::milliseconds(0));
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  int Port() const { return port_; }  // -1 when it could not listen
  // "<scheme>://127.0.0.1:PORT".
  std::string URL(const std::string& scheme = "http") const;
  // Connections accepted so far.
  int Connections() const { return accepted_.load(); }
  // From now on nothing passes on the connections established so far, either
  // way, and whatever the client sends them is never acknowledged; they stay
  // open until the relay stops. Later connections work. False where the
  // system cannot drop what arrives (see black_hole.h).
  bool BlackHoleEstablished();
  // Stops accepting and ends every connection.
  void Stop();

 private:
  struct Link;
  void acceptLoop();
  void pump(std::shared_ptr<Link> link, bool upstream);

  int target_;
  std::chrono::milliseconds delay_;
  rawsock::Handle listener_ = rawsock::kInvalid;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::list<std::thread> threads_;
};

}  // namespace vexa::testing
