#include "shared/auth/browser_login.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "shared/auth/errors.h"
#include "shared/auth/oauth.h"
#include "shared/auth/page.h"
#include "shared/core/strings.h"
#include "shared/crypto/crypto.h"
#include "shared/netutil/url.h"

namespace vexa::auth {

namespace {

// httplib cannot cut a connection short when it stops; it waits for each
// connection's thread. Keeping every connection to one request and to about
// two seconds of idleness or stalled I/O bounds that wait, which is the
// graceful-shutdown limit of the login.
constexpr time_t kConnectionLimitSeconds = 2;

struct callbackResult {
  std::string Code;
  std::optional<Error> Err;
};

// The one hand-over point between the server's threads and the waiting login:
// it holds the first result and drops later ones, and putting never blocks
// for longer than the lock's few instructions.
struct resultSlot {
  std::mutex Mu;
  std::condition_variable_any Cv;
  std::optional<callbackResult> Value;

  void Put(callbackResult r) {
    {
      std::lock_guard lock(Mu);
      if (Value) return;
      Value = std::move(r);
    }
    Cv.notify_all();
  }
};

// What a callback's query decides: the page for the browser and the result
// for the waiting login. The same for the loopback callback and a pasted
// address.
struct callbackVerdict {
  int Status;
  const char* Title;
  const char* Message;
  callbackResult Result;
};

callbackVerdict judgeCallback(const std::string& raw_query, const std::string& expected_state) {
  if (!constantTimeEqual(netutil::QueryValue(raw_query, "state"), expected_state)) {
    return {400,
            "Login failed",
            "This login response did not match the request. Close this tab and run vexa-mcp login "
            "again.",
            {"", Errorf("login response did not match the request (state mismatch). Run `vexa-mcp "
                        "login` again.")}};
  }
  if (auto error = netutil::QueryValue(raw_query, "error"); !error.empty()) {
    if (error == "access_denied")
      return {200, "Login declined", "You can close this tab.", {"", Error(ErrLoginDeclined)}};
    // The code ends up on the user's terminal; escape anything that could steer it.
    return {200,
            "Login declined",
            "You can close this tab.",
            {"", Errorf("VEXA refused the login ({}). Run `vexa-mcp login` to try again",
                        Printable(error))}};
  }
  if (auto code = netutil::QueryValue(raw_query, "code"); !code.empty()) {
    return {200,
            "Approved",
            "You can close this tab and return to your terminal.",
            {code, std::nullopt}};
  }
  return {
      400,
      "Login failed",
      "VEXA did not return an authorization code. Close this tab and try again.",
      {"",
       Errorf("VEXA did not return an authorization code. Run `vexa-mcp login` to try again.")}};
}

void handleCallback(const httplib::Request& req, httplib::Response& res, const std::string& expected_state,
                    resultSlot& slot) {
  if (req.path != "/callback") {
    // A browser asking for a site icon must not end the login.
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  const auto q = req.target.find('?');
  auto verdict =
      judgeCallback(q == std::string::npos ? "" : req.target.substr(q + 1), expected_state);
  // The page goes out before the result is handed over: the shutdown that
  // follows waits for it.
  writePage(res, verdict.Status, verdict.Title, verdict.Message);
  slot.Put(std::move(verdict.Result));
}

// Reads what the user pastes until one line is a callback address (its
// verdict is handed over like the callback's), the input ends or `ctx` ends.
void readPasted(const Context& ctx, const PastedAddresses& pasted,
                const std::string& expected_state, const std::string& redirect_uri,
                resultSlot& slot) {
  for (;;) {
    auto line = pasted.ReadLine(ctx);
    if (!line || ctx.Done()) return;
    auto text = TrimSpace(*line);
    if (text.empty()) continue;
    auto url = netutil::ParseURL(text);
    if (url && url->Path == "/callback") {
      slot.Put(judgeCallback(url->RawQuery, expected_state).Result);
      return;
    }
    pasted.Say(fmt::format(
        "That is not the address your browser ended on; paste all of it, from {}?", redirect_uri));
  }
}

}  // namespace

Result<std::unique_ptr<loopbackListener>> loopbackListener::Open() {
  std::unique_ptr<loopbackListener> l(new loopbackListener());
  l->server_ = std::make_unique<httplib::Server>();
  l->server_->set_keep_alive_max_count(1);
  l->server_->set_keep_alive_timeout(kConnectionLimitSeconds);
  l->server_->set_read_timeout(kConnectionLimitSeconds, 0);
  l->server_->set_write_timeout(kConnectionLimitSeconds, 0);
  // IPv4 loopback only: the redirect URI names 127.0.0.1, and nothing off this
  // computer may reach the callback.
  l->port_ = l->server_->bind_to_any_port("127.0.0.1");
  if (l->port_ <= 0) {
    return Fail(Wrapf(ErrListener, "{}: could not bind a TCP port on 127.0.0.1", ErrListener.Text()));
  }
  return l;
}

loopbackListener::~loopbackListener() { Shutdown(); }

void loopbackListener::Serve(Handler handler, std::function<void(Error)> on_error) {
  if (served_) return;
  served_ = true;
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  thread_ = std::thread([this, on_error = std::move(on_error)] {
    bool ok = server_->listen_after_bind();
    if (!ok && !stopping_ && on_error) on_error(Errorf("the callback server stopped accepting connections"));
    finished_ = true;
  });
}

void loopbackListener::Shutdown() {
  if (closed_ || !server_) return;
  // The socket is bound and listening from Open on; only the serving loop
  // closes it, so a listener that never served runs that loop briefly.
  if (!served_) {
    Serve([](const httplib::Request&, httplib::Response& res) { res.status = 404; }, nullptr);
  }
  closed_ = true;
  stopping_ = true;
  // stop() does nothing until the accept loop has started, so wait for it (or
  // for the loop's early end); the thread was started just before.
  while (!server_->is_running() && !finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!finished_) server_->stop();
  thread_.join();
}

std::string buildAuthorizeURL(const std::string& redirect_uri, const std::string& challenge, const std::string& state,
                              const vexa::config::Config& cfg) {
  return cfg.AuthorizeURL() + "?" +
         netutil::EncodeForm({{"client_id", kClientID},
                              {"code_challenge", challenge},
                              {"code_challenge_method", "S256"},
                              {"redirect_uri", redirect_uri},
                              {"response_type", "code"},
                              {"scope", "mcp"},
                              {"state", state}});
}

Result<std::string> awaitCallback(const Context& ctx, loopbackListener& listener,
                                  const std::string& state, std::chrono::milliseconds limit,
                                  const PastedAddresses* pasted) {
  (void)logoDataURI();  // built here, before any request can need it
  auto slot = std::make_shared<resultSlot>();
  listener.Serve(
      [slot, state](const httplib::Request& req, httplib::Response& res) { handleCallback(req, res, state, *slot); },
      [slot](Error cause) { slot->Put({"", Wrapf(ErrListener, "{}: {}", ErrListener.Text(), cause)}); });

  auto [paste_ctx, stop_pasting] = WithCancel(ctx);
  std::thread paste_reader;
  auto paste_done = std::make_shared<std::atomic<bool>>(false);
  if (pasted != nullptr) {
    paste_reader =
        std::thread([paste_ctx = paste_ctx, pasted = *pasted, state, slot, paste_done,
                     redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener.Port())] {
          readPasted(paste_ctx, pasted, state, redirect_uri, *slot);
          *paste_done = true;
        });
  }

  std::optional<callbackResult> got;
  {
    std::unique_lock lock(slot->Mu);
    slot->Cv.wait_until(lock, ctx.StopToken(), std::chrono::steady_clock::now() + limit,
                        [&] { return slot->Value.has_value(); });
    got = slot->Value;
  }
  // The handler wrote its page before handing the result over; the shutdown
  // waits for that response to leave.
  listener.Shutdown();
  stop_pasting();
  if (paste_reader.joinable()) {
    // The reader returns once its context ends. Should a line reader fail to
    // (a console that cannot be interrupted), it is left to end with the
    // program rather than hold up the login; it shares nothing on this stack.
    for (int i = 0; i < 200 && !*paste_done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (*paste_done) {
      paste_reader.join();
    } else {
      paste_reader.detach();
    }
  }

  if (got) {
    if (got->Err) return Fail(*got->Err);
    return got->Code;
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(ErrLoginTimedOut);
}

Result<std::string> randomURLSafe(std::size_t n) {
  auto bytes = crypto::RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return crypto::Base64URLEncodeNoPad(*bytes);
}

Result<std::string> challengeFor(const std::string& verifier) {
  auto digest = crypto::SHA256(verifier);
  if (!digest) return Fail(digest.error());
  return crypto::Base64URLEncodeNoPad(*digest);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // No early exit: the time taken must not tell how many leading bytes matched.
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

Result<Credentials> BrowserLogin(const Context& ctx, const OpenURLFunc& open, const vexa::config::Config& cfg,
                                 std::chrono::milliseconds limit) {
  return BrowserLogin(ctx, open, cfg, nullptr, limit);
}

Result<Credentials> BrowserLogin(const Context& ctx, const OpenURLFunc& open,
                                 const vexa::config::Config& cfg, const PastedAddresses* pasted,
                                 std::chrono::milliseconds limit) {
  auto listener = loopbackListener::Open();
  if (!listener) return Fail(listener.error());
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", (*listener)->Port());

  auto verifier = randomURLSafe(32);
  if (!verifier) return Fail(Wrapf(verifier.error(), "could not generate a login secret: {}", verifier.error()));
  auto state = randomURLSafe(16);
  if (!state) return Fail(Wrapf(state.error(), "could not generate a login secret: {}", state.error()));
  auto challenge = challengeFor(*verifier);
  if (!challenge) return Fail(Wrapf(challenge.error(), "could not generate a login secret: {}", challenge.error()));

  open(buildAuthorizeURL(redirect_uri, *challenge, *state, cfg));

  auto code = awaitCallback(ctx, **listener, *state, limit, pasted);
  if (!code) return Fail(code.error());
  auto token = exchangeCode(ctx, *code, *verifier, redirect_uri, cfg);
  if (!token) return Fail(token.error());

  Credentials creds;
  creds.Method = "oauth";
  creds.AccessToken = token->AccessToken;
  creds.RefreshToken = token->RefreshToken;
  creds.ExpiresAt = expiryFrom(token->ExpiresIn);
  creds.APIURL = cfg.APIURL;
  creds.Account = token->Account;
  return creds;
}

}  // namespace vexa::auth
