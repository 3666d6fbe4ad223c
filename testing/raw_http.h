// A scripted HTTP/1.1 peer on 127.0.0.1 (port chosen by the OS) for the
// faults a real server library will not produce: bytes that are not HTTP, a
// body cut short or reset, headers or a body sent slowly, a reply ended by
// closing the connection, a body that never ends.
//
// Every connection gets a thread that reads requests one after another
// (heads and Content-Length bodies) and hands each to the handler, which
// answers through the connection however it likes. Every wait is bounded and
// ends when the server stops.
//
// Thread safety: the handler runs on the connection threads, several at once;
// the other methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "testing/acceptor.h"
#include "testing/raw_socket.h"

namespace vexa::testing {

struct RawRequest {
  std::string Method;
  std::string Path;
  std::string Head;  // request line and headers, as received
  std::string Body;
};

class RawConnection {
 public:
  RawConnection(rawsock::Handle socket, const std::atomic<bool>& stopping)
      : socket_(socket), stopping_(stopping) {}

  // Sends all of `data`; false once the peer is gone or the server stops.
  bool Send(std::string_view data);
  // Sends `data` in pieces of `piece` bytes with `pause` after each.
  bool SendSlowly(std::string_view data, size_t piece, std::chrono::milliseconds pause);
  // Ends the connection after what was sent; no further requests are read.
  void Close();
  // Ends the connection at once with a TCP reset.
  void Reset();
  // Waits until the peer closes the connection or `limit` passes, reading and
  // dropping whatever arrives; true when the peer closed.
  bool WaitForPeerClose(std::chrono::milliseconds limit);
  bool Closed() const { return closed_; }
  bool Stopping() const { return stopping_.load(); }

 private:
  friend class RawHTTPServer;
  rawsock::Handle socket_;
  const std::atomic<bool>& stopping_;
  bool closed_ = false;
};

class RawHTTPServer {
 public:
  using Handler = std::function<void(RawConnection& conn, const RawRequest& request)>;

  explicit RawHTTPServer(Handler handler);
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.Port()); }
  int Port() const { return acceptor_.Port(); }  // -1 when the server could not listen
  // Connections accepted so far.
  int Connections() const { return acceptor_.Connections(); }
  // Stops accepting, ends every connection and waits for their threads.
  void Stop();

 private:
  void serve(rawsock::Handle socket);

  Handler handler_;
  std::atomic<bool> stopping_{false};
  Acceptor acceptor_{stopping_};  // last: it ends the threads that use the rest
};

}  // namespace vexa::testing
