// Browser sign-in: the OAuth 2.0 authorization-code flow with PKCE (S256) and
// a redirect to a loopback listener on this computer.
//
// BrowserLogin opens a listener on 127.0.0.1 at a port the system picks, hands
// the authorize URL to the caller to show in a browser, serves the callback
// until the first answer, the time limit or cancellation, answers the browser
// with the result page, and trades the code for tokens. It saves nothing.
//
// A browser on another computer (the user signed in to this one over SSH)
// comes back to 127.0.0.1 on its own computer, never reaching the listener.
// The caller may therefore also hand over lines the user pastes while the
// login waits: the address that browser ended on is checked exactly as the
// callback is, and whichever arrives first decides.
//
// Thread safety: BrowserLogin and the wait run on the caller's thread; the
// callback server's own threads and the thread reading pasted lines only
// read the expected state and put into a one-place slot that never blocks.
// Separate logins share nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shared/auth/credentials.h"
#include "shared/config/config.h"
#include "shared/core/context.h"
#include "shared/core/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vexa::auth {

// How long a login waits for the browser to come back.
inline constexpr std::chrono::milliseconds kCallbackWaitLimit = std::chrono::minutes(5);

// Shows the authorize URL to the user; whether a browser opened is not reported.
using OpenURLFunc = std::function<void(const std::string&)>;

// What the user types or pastes while the login waits. Both are called on a
// thread of the login's own, one call at a time.
struct PastedAddresses {
  // The next line, without its line break. Fails at the end of input, and
  // must return soon after `ctx` ends.
  std::function<Result<std::string>(const Context& ctx)> ReadLine;
  // Shows the user one line (given without its line break).
  std::function<void(const std::string& line)> Say;
};

// A TCP listener on 127.0.0.1 at a port the system picked. It serves only
// once asked to, and is closed when the object goes away, whether or not it
// served.
class loopbackListener {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Fails with ErrListener wrapped with the cause.
  static Result<std::unique_ptr<loopbackListener>> Open();
  ~loopbackListener();
  loopbackListener(const loopbackListener&) = delete;
  loopbackListener& operator=(const loopbackListener&) = delete;

  int Port() const { return port_; }
  // Serves every request, whatever its method and path, with `handler` on
  // threads of its own. `on_error` is called if serving ends with an error
  // other than a shutdown. Called at most once.
  void Serve(Handler handler, std::function<void(Error)> on_error);
  // Stops accepting connections, lets responses under way finish (each
  // connection is limited to about 2 seconds of idleness or stalled I/O) and
  // closes the listener. Later calls do nothing.
  void Shutdown();

 private:
  loopbackListener() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool served_ = false;
  bool closed_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
};

// Signs in through the browser and returns the new credentials (not saved).
// `limit` bounds the wait for the callback.
Result<Credentials> BrowserLogin(const Context& ctx, const OpenURLFunc& open, const vexa::config::Config& cfg,
                                 std::chrono::milliseconds limit = kCallbackWaitLimit);
// The same, also taking the address the browser ended on from `pasted`
// (when not null) while it waits.
Result<Credentials> BrowserLogin(const Context& ctx, const OpenURLFunc& open,
                                 const vexa::config::Config& cfg, const PastedAddresses* pasted,
                                 std::chrono::milliseconds limit = kCallbackWaitLimit);

// The dashboard's authorize URL with the query keys in byte order.
std::string buildAuthorizeURL(const std::string& redirect_uri, const std::string& challenge, const std::string& state,
                              const vexa::config::Config& cfg);

// Serves the callback on `listener` until the first callback result, `limit`
// or the end of `ctx`; returns the authorization code. Lines from `pasted`
// (when not null) that hold a callback address count as a callback; others
// are answered with one line of explanation. The listener is shut down (at
// most about 2 seconds for responses under way) before it returns.
Result<std::string> awaitCallback(const Context& ctx, loopbackListener& listener,
                                  const std::string& state,
                                  std::chrono::milliseconds limit = kCallbackWaitLimit,
                                  const PastedAddresses* pasted = nullptr);

// `n` bytes from the cryptographic random source as unpadded URL-safe base64.
Result<std::string> randomURLSafe(std::size_t n);
// The S256 challenge of a PKCE verifier: SHA-256 of its text, unpadded URL-safe base64.
Result<std::string> challengeFor(const std::string& verifier);

// Equality that takes the same time whatever the content: every byte of both
// texts is examined; texts of different lengths are unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vexa::auth
