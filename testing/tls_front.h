// A TLS server on 127.0.0.1 (port chosen by the OS) in front of a plain one,
// for tests: it completes each handshake with the certificate it was given
// (testing/test_certs.h), then relays what it decrypts to 127.0.0.1 at the
// backend's port and encrypts the answers. In front of the fake backend it is
// a TLS backend; with a certificate made for one failure (expired, another
// name, an unknown authority) it is that failure.
//
// TLS runs on OpenSSL over memory buffers, the sockets on testing/raw_socket.h,
// so it works wherever the tests do (the Windows tests link OpenSSL for it).
// Every wait is bounded and ends when the server stops.
//
// Thread safety: every method may be called from any thread; connections are
// served on threads of their own.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testing/acceptor.h"
#include "testing/raw_socket.h"
#include "testing/test_certs.h"

namespace vexa::testing {

class TLSFront {
 public:
  // Serves with `identity` (a certificate and its key) for a backend on 127.0.0.1:`backend_port`.
  TLSFront(const PEMPair& identity, int backend_port);
  ~TLSFront();
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  int Port() const { return acceptor_.Port(); }  // -1 when it could not listen or load the identity
  // "https://`host`:PORT".
  std::string URL(const std::string& host = "localhost") const;
  int Connections() const { return acceptor_.Connections(); }
  // Handshakes completed, so connections a client went on to use.
  int Handshakes() const { return handshakes_.load(); }

  // Stops accepting, ends every connection and waits for their threads.
  void Stop();

 private:
  void serve(rawsock::Handle client);

  struct Context;
  std::unique_ptr<Context> ctx_;
  int backendPort_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  Acceptor acceptor_{stopping_};  // last: it ends the threads that use the rest
};

}  // namespace vexa::testing
