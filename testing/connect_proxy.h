// An HTTP proxy on 127.0.0.1 (port chosen by the OS) for tests: it opens
// CONNECT tunnels and forwards requests given in absolute form
// ("GET http://host:port/path"), as corporate proxies do, or misbehaves as
// they sometimes do: it asks for credentials (407) or accepts connections and
// never answers.
//
// Whatever host a request names, the proxy connects to 127.0.0.1, at the port
// the request names or at the one SetTargetPort sets; tests can so use host
// names that resolve nowhere, and nothing leaves the machine. A forwarded
// request is sent with "Connection: close" and its connection to the client
// ends with the reply, one request per connection.
//
// It can also serve an automatic configuration (PAC) script of its own, at
// /proxy.pac, as the company servers that point browsers at a proxy do.
//
// Everything the proxy is asked is recorded, with the Proxy-Authorization it
// came with. Every wait is bounded and ends when the proxy stops.
//
// Thread safety: every method may be called from any thread; connections are
// served on threads of their own.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/acceptor.h"
#include "testing/raw_socket.h"

namespace vexa::testing {

class ConnectProxy {
 public:
  enum class Mode {
    kTunnel,          // opens every tunnel and forwards every request
    kAskCredentials,  // as kTunnel for requests with the right credentials; 407 for others
    kSilent,          // accepts connections, reads what comes, never answers
  };

  // What one request to the proxy asked for.
  struct Seen {
    std::string Method;              // CONNECT, or the forwarded request's method
    std::string Target;              // "host:port" for CONNECT, the absolute URL otherwise
    std::string ProxyAuthorization;  // the header's value, "" when absent
  };

  // `credentials` ("user:password") are those kAskCredentials accepts, in Basic authentication.
  explicit ConnectProxy(Mode mode = Mode::kTunnel, std::string credentials = "");
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return acceptor_.Port(); }  // -1 when the proxy could not listen
  // "http://127.0.0.1:PORT", with `userinfo` ("user:password") before the host when given.
  std::string URL(std::string_view userinfo = "") const;

  void SetMode(Mode mode) { mode_.store(mode); }
  // Serves `script` at http://127.0.0.1:PORT/proxy.pac ("" serves nothing there).
  void SetScript(std::string script);
  // Sends every tunnel and forwarded request to 127.0.0.1:`port`; 0 (the
  // start) keeps the port each request names.
  void SetTargetPort(int port) { targetPort_.store(port); }

  int Connections() const { return acceptor_.Connections(); }
  std::vector<Seen> Requests() const;

  // Stops accepting, ends every connection and waits for their threads.
  void Stop();

 private:
  void serve(rawsock::Handle client);
  void tunnel(rawsock::Handle client, rawsock::Handle target, std::string pending);

  std::string credentials_;
  std::string script_;  // guarded by mu_
  std::atomic<Mode> mode_;
  std::atomic<int> targetPort_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Acceptor acceptor_{stopping_};  // last: it ends the threads that use the rest
};

}  // namespace vexa::testing
