#include "shared/auth/browser_login.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <set>

#include "shared/auth/errors.h"
#include "shared/core/rfc3339.h"
#include "shared/netutil/url.h"
#include "testing/fake_oauth.h"

namespace vexa::auth {
namespace {

using namespace std::chrono_literals;
using vexa::config::Config;
using vexa::testing::FakeOAuth;

Config configFor(const FakeOAuth& server) {
  Config cfg;
  cfg.Mode = "production";
  cfg.APIURL = server.URL();
  cfg.AppURL = server.URL();
  cfg.UserAgent = "vexa-mcp/0.1.0";
  return cfg;
}

// Lines "pasted into the terminal" by the test, and what the login said back.
class fakeTerminal {
 public:
  void Paste(std::string line) {
    {
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Said() {
    std::lock_guard lock(mu_);
    return said_;
  }
  PastedAddresses Addresses() {
    return PastedAddresses{[this](const Context& ctx) -> Result<std::string> {
                             std::unique_lock lock(mu_);
                             cv_.wait(lock, ctx.StopToken(), [&] { return !lines_.empty(); });
                             if (lines_.empty()) return Fail(*ctx.Err());
                             std::string line = lines_.front();
                             lines_.pop_front();
                             return line;
                           },
                           [this](const std::string& line) {
                             std::lock_guard lock(mu_);
                             said_.push_back(line);
                           }};
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> lines_;
  std::vector<std::string> said_;
};

// One BrowserLogin on a thread of its own; the test plays the browser with
// the URL it was asked to open.
class loginRun {
 public:
  explicit loginRun(const Config& cfg, Context ctx = Context::Background(),
                    std::chrono::milliseconds limit = std::chrono::seconds(10),
                    fakeTerminal* terminal = nullptr) {
    auto url = url_.get_future();
    std::optional<PastedAddresses> pasted;
    if (terminal != nullptr) pasted = terminal->Addresses();
    result_ = std::async(std::launch::async, [this, cfg, ctx, limit, pasted] {
      return BrowserLogin(
          ctx, [this](const std::string& u) { url_.set_value(u); }, cfg,
          pasted ? &*pasted : nullptr, limit);
    });
    if (url.wait_for(5s) == std::future_status::ready) {
      AuthorizeURL = url.get();
      auto parsed = netutil::ParseURL(AuthorizeURL);
      if (parsed) {
        RedirectURI = netutil::QueryValue(parsed->RawQuery, "redirect_uri");
        State = netutil::QueryValue(parsed->RawQuery, "state");
        std::smatch m;
        if (std::regex_match(RedirectURI, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/callback)"))) {
          Port = std::stoi(m[1]);
        }
      }
    } else {
      ADD_FAILURE() << "the open callback was not called";
    }
  }

  Result<Credentials> Finish() {
    if (result_.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "BrowserLogin did not return";
    }
    return result_.get();
  }

  // GET on the loopback listener, as the browser does it.
  httplib::Result Get(const std::string& path_and_query) const {
    httplib::Client cli("127.0.0.1", Port);
    cli.set_connection_timeout(2);
    cli.set_read_timeout(5);
    return cli.Get(path_and_query.c_str());
  }

  std::string AuthorizeURL, RedirectURI, State;
  int Port = 0;

 private:
  std::promise<std::string> url_;
  std::future<Result<Credentials>> result_;
};

// Follows the authorize URL to the fake dashboard and its redirect back to
// the callback, as a browser would.
httplib::Result followAuthorize(const loginRun& run) {
  auto parsed = netutil::ParseURL(run.AuthorizeURL);
  EXPECT_TRUE(parsed);
  httplib::Client dashboard("127.0.0.1", std::stoi(parsed->Port()));
  auto redirect = dashboard.Get((parsed->Path + "?" + parsed->RawQuery).c_str());
  EXPECT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  auto location = netutil::ParseURL(redirect->get_header_value("Location"));
  EXPECT_TRUE(location);
  EXPECT_EQ(location->Port(), std::to_string(run.Port));
  return run.Get(location->Path + "?" + location->RawQuery);
}

// The address the dashboard sends the browser back to, without going there:
// what a browser on another computer ends on.
std::string approvedAddress(const loginRun& run) {
  auto parsed = netutil::ParseURL(run.AuthorizeURL);
  EXPECT_TRUE(parsed);
  httplib::Client dashboard("127.0.0.1", std::stoi(parsed->Port()));
  auto redirect = dashboard.Get((parsed->Path + "?" + parsed->RawQuery).c_str());
  EXPECT_TRUE(redirect);
  return redirect ? redirect->get_header_value("Location") : "";
}

bool portRefuses(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1);
  return !cli.Get("/callback");
}

TEST(BrowserLogin, CallbackOutcomes) {
  struct Case {
    const char* name;
    const char* authorize_error;  // the dashboard answers with this error instead of a code
    // The callback query to send instead of following the dashboard's redirect.
    std::function<std::string(const std::string& state)> callback_query;
    std::optional<FakeOAuth::CannedReply> token_reply;
    int want_status;
    const char* want_title;
    const Sentinel* want_sentinel;
    const char* want_err;  // with want_sentinel: neither means success
  };
  const Case cases[] = {
      {"approved", "", nullptr, std::nullopt, 200, "Approved", nullptr, nullptr},
      {"declined", "access_denied", nullptr, std::nullopt, 200, "Login declined", &ErrLoginDeclined, nullptr},
      {"refused", "temporarily_unavailable", nullptr, std::nullopt, 200, "Login declined", nullptr,
       "VEXA refused the login (temporarily_unavailable). Run `vexa-mcp login` to try again"},
      {"wrong state with a code", "", [](const std::string& s) { return "code=c1&state=" + s + "x"; },
       std::nullopt, 400, "Login failed", nullptr,
       "login response did not match the request (state mismatch). Run `vexa-mcp login` again."},
      {"state one byte shorter", "",
       [](const std::string& s) { return "code=c1&state=" + s.substr(0, s.size() - 1); }, std::nullopt, 400,
       "Login failed", nullptr,
       "login response did not match the request (state mismatch). Run `vexa-mcp login` again."},
      {"no state, with an error", "", [](const std::string&) { return std::string("error=access_denied"); },
       std::nullopt, 400, "Login failed", nullptr,
       "login response did not match the request (state mismatch). Run `vexa-mcp login` again."},
      {"neither code nor error", "", [](const std::string& s) { return "state=" + s; }, std::nullopt, 400,
       "Login failed", nullptr, "VEXA did not return an authorization code. Run `vexa-mcp login` to try again."},
      {"error and code together", "",
       [](const std::string& s) { return "code=c1&error=access_denied&state=" + s; }, std::nullopt, 200,
       "Login declined", &ErrLoginDeclined, nullptr},
      {"exchange refused after approval", "", nullptr,
       FakeOAuth::CannedReply{400, R"({"error":"invalid_grant"})"}, 200, "Approved", nullptr,
       "VEXA rejected the login: invalid_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOAuth server;
    server.SetAuthorizeError(c.authorize_error);
    if (c.token_reply) server.SetTokenReply(*c.token_reply);
    auto cfg = configFor(server);
    auto before = NowUnix();

    loginRun run(cfg);
    ASSERT_GT(run.Port, 0) << run.AuthorizeURL;
    auto page = c.callback_query ? run.Get("/callback?" + c.callback_query(run.State)) : followAuthorize(run);
    auto result = run.Finish();

    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.want_status);
    EXPECT_NE(page->body.find(std::string("<title>") + c.want_title + " | VEXA</title>"), std::string::npos);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(portRefuses(run.Port));

    if (c.want_sentinel != nullptr || c.want_err != nullptr) {
      ASSERT_FALSE(result);
      if (c.want_sentinel != nullptr) {
        EXPECT_TRUE(result.error().Is(*c.want_sentinel)) << result.error().Message();
      }
      if (c.want_err != nullptr) {
        EXPECT_EQ(result.error().Message(), c.want_err);
      }
      continue;
    }
    ASSERT_TRUE(result) << result.error().Message();
    // The fake's token endpoint only issues tokens when the verifier matches
    // the challenge and the redirect URI is the authorize request's own.
    EXPECT_EQ(result->Method, "oauth");
    EXPECT_EQ(result->AccessToken, server.IssuedAccessToken());
    EXPECT_EQ(result->RefreshToken, "issued-refresh");
    EXPECT_EQ(result->Account, "ann@example.com");
    EXPECT_EQ(result->APIURL, cfg.APIURL);
    EXPECT_GE(result->ExpiresAt, before + 3600);
    EXPECT_LE(result->ExpiresAt, NowUnix() + 3600);
    EXPECT_EQ(result->APIKey, "");
    EXPECT_EQ(result->SavedAt, "");

    auto token_requests = server.TokenRequests();
    ASSERT_EQ(token_requests.size(), 1u);
    auto authorize = netutil::ParseURL(run.AuthorizeURL);
    ASSERT_TRUE(authorize);
    EXPECT_EQ(run.RedirectURI, "http://127.0.0.1:" + std::to_string(run.Port) + "/callback");
    EXPECT_EQ(netutil::QueryValue(token_requests[0].Body, "redirect_uri"), run.RedirectURI);
    // Byte for byte, also in its encoded form.
    auto encoded = [](const std::string& q) {
      auto at = q.find("redirect_uri=");
      return q.substr(at, q.find('&', at) - at);
    };
    EXPECT_EQ(encoded(token_requests[0].Body), encoded(authorize->RawQuery));
  }
}

// Over SSH the browser's redirect lands on the user's own computer; the
// address it ended on, pasted into the terminal, is checked as the callback
// is. Anything else pasted gets one line of explanation and the wait goes on.
TEST(BrowserLogin, PastedAddressOutcomes) {
  struct Case {
    const char* name;
    // What is pasted, given the approved address, the state and the redirect URI.
    std::function<std::vector<std::string>(const std::string& approved, const std::string& state,
                                           const std::string& redirect)>
        paste;
    size_t explanations;
    const Sentinel* want_sentinel;
    const char* want_err;  // with want_sentinel: neither means success
  };
  const Case cases[] = {
      {"the address the browser ended on",
       [](const std::string& approved, const std::string&, const std::string&) {
         return std::vector<std::string>{"  " + approved + " \r"};
       },
       0, nullptr, nullptr},
      {"garbage, the authorize page and an empty line, then the address",
       [](const std::string& approved, const std::string&, const std::string&) {
         return std::vector<std::string>{
             "hello?", "https://app.example/oauth/cli/authorize?state=x", "", approved};
       },
       2, nullptr, nullptr},
      {"a wrong state",
       [](const std::string&, const std::string& state, const std::string& redirect) {
         return std::vector<std::string>{redirect + "?code=c1&state=" + state + "x"};
       },
       0, nullptr,
       "login response did not match the request (state mismatch). Run `vexa-mcp login` again."},
      {"declined",
       [](const std::string&, const std::string& state, const std::string& redirect) {
         return std::vector<std::string>{redirect + "?error=access_denied&state=" + state};
       },
       0, &ErrLoginDeclined, nullptr},
      {"an error",
       [](const std::string&, const std::string& state, const std::string& redirect) {
         return std::vector<std::string>{redirect + "?error=server_error&state=" + state};
       },
       0, nullptr, "VEXA refused the login (server_error). Run `vexa-mcp login` to try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOAuth server;
    fakeTerminal terminal;
    loginRun run(configFor(server), Context::Background(), 10s, &terminal);
    ASSERT_GT(run.Port, 0);
    for (const auto& line : c.paste(approvedAddress(run), run.State, run.RedirectURI))
      terminal.Paste(line);
    auto result = run.Finish();
    EXPECT_TRUE(portRefuses(run.Port));

    auto said = terminal.Said();
    ASSERT_EQ(said.size(), c.explanations);
    for (const auto& line : said) {
      EXPECT_EQ(line, "That is not the address your browser ended on; paste all of it, from " +
                          run.RedirectURI + "?");
    }
    if (c.want_sentinel != nullptr || c.want_err != nullptr) {
      ASSERT_FALSE(result);
      if (c.want_sentinel != nullptr) {
        EXPECT_TRUE(result.error().Is(*c.want_sentinel)) << result.error().Message();
      }
      if (c.want_err != nullptr) {
        EXPECT_EQ(result.error().Message(), c.want_err);
      }
      EXPECT_TRUE(server.TokenRequests().empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->AccessToken, server.IssuedAccessToken());
    ASSERT_EQ(server.TokenRequests().size(), 1u);
    // The code was traded with the loopback redirect URI, as the authorize page was told.
    EXPECT_EQ(netutil::QueryValue(server.TokenRequests()[0].Body, "redirect_uri"),
              run.RedirectURI);
  }
}

// The pasted address and the loopback callback arriving together sign in
// once: the first decides, the other changes nothing.
TEST(BrowserLogin, PastedAddressAndCallbackRacingSignInOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    FakeOAuth server;
    fakeTerminal terminal;
    loginRun run(configFor(server), Context::Background(), 10s, &terminal);
    ASSERT_GT(run.Port, 0);
    auto approved = approvedAddress(run);
    auto location = netutil::ParseURL(approved);
    ASSERT_TRUE(location);
    auto browser = std::async(std::launch::async,
                              [&] { return run.Get(location->Path + "?" + location->RawQuery); });
    terminal.Paste(approved);
    auto result = run.Finish();
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->AccessToken, server.IssuedAccessToken());
    EXPECT_EQ(server.TokenRequests().size(), 1u);
    // The browser got its page, or found the listener already closed.
    auto page = browser.get();
    if (page) {
      EXPECT_EQ(page->status, 200);
    }
  }
}

TEST(BrowserLogin, AuthorizeURLCarriesTheQueryInByteOrder) {
  FakeOAuth server;
  auto cfg = configFor(server);
  loginRun run(cfg);
  ASSERT_GT(run.Port, 0);
  std::regex shape(cfg.AppURL +
                   R"(/oauth/cli/authorize\?client_id=vexa-mcp&code_challenge=([A-Za-z0-9_-]{43}))"
                   R"(&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Fcallback)"
                   R"(&response_type=code&scope=mcp&state=([A-Za-z0-9_-]{22}))");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(run.AuthorizeURL, m, shape)) << run.AuthorizeURL;
  EXPECT_TRUE(followAuthorize(run));
  EXPECT_TRUE(run.Finish());

  EXPECT_EQ(buildAuthorizeURL("http://127.0.0.1:5555/callback", "CH", "ST", cfg),
            cfg.AppURL +
                "/oauth/cli/authorize?client_id=vexa-mcp&code_challenge=CH&code_challenge_method=S256"
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&response_type=code&scope=mcp&state=ST");
}

TEST(BrowserLogin, OtherPathsGetNotFoundAndTheWaitGoesOn) {
  FakeOAuth server;
  loginRun run(configFor(server));
  ASSERT_GT(run.Port, 0);
  for (const char* path : {"/favicon.ico", "/", "/callback/", "/Callback?code=x"}) {
    SCOPED_TRACE(path);
    auto res = run.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
  }
  auto page = followAuthorize(run);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(run.Finish());
}

TEST(BrowserLogin, SecondCallbackIsAnsweredButChangesNothing) {
  FakeOAuth server;
  loginRun run(configFor(server));
  ASSERT_GT(run.Port, 0);

  // The second callback's connection is open before the first arrives, and
  // its request completes only after the first has been answered.
  std::promise<void> connected, go;
  auto go_future = go.get_future().share();
  auto late = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", run.Port);
    cli.set_read_timeout(5);
    bool signalled = false;
    return cli.Post(
        ("/callback?error=access_denied&state=" + run.State).c_str(), 1,
        [&](size_t, size_t, httplib::DataSink& sink) {
          if (!signalled) {
            signalled = true;
            connected.set_value();
            go_future.wait_for(10s);  // set as soon as the first callback is answered
          }
          return sink.write("x", 1);
        },
        "text/plain");
  });
  ASSERT_EQ(connected.get_future().wait_for(5s), std::future_status::ready);
  auto first = followAuthorize(run);
  go.set_value();

  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("<title>Approved | VEXA</title>"), std::string::npos);
  auto second = late.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_NE(second->body.find("<title>Login declined | VEXA</title>"), std::string::npos);
  auto result = run.Finish();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->AccessToken, server.IssuedAccessToken());
}

TEST(BrowserLogin, WaitEndsAtTheLimitOrOnCancellation) {
  FakeOAuth server;
  auto cfg = configFor(server);
  {
    SCOPED_TRACE("time limit");
    loginRun run(cfg, Context::Background(), 300ms);
    ASSERT_GT(run.Port, 0);
    auto result = run.Finish();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrLoginTimedOut));
    EXPECT_EQ(result.error().Message(), ErrLoginTimedOut.Text());
    EXPECT_TRUE(portRefuses(run.Port));
  }
  {
    SCOPED_TRACE("cancelled");
    auto [ctx, cancel] = WithCancel(Context::Background());
    loginRun run(cfg, ctx);
    ASSERT_GT(run.Port, 0);
    cancel();
    auto result = run.Finish();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrCanceled));
    EXPECT_TRUE(portRefuses(run.Port));
  }
  {
    SCOPED_TRACE("context deadline");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    loginRun run(cfg, ctx);
    auto result = run.Finish();
    cancel();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrDeadlineExceeded));
  }
  EXPECT_TRUE(server.TokenRequests().empty());
}

TEST(BrowserLogin, ListenerThatNeverServedIsClosed) {
  auto listener = loopbackListener::Open();
  ASSERT_TRUE(listener);
  int port = (*listener)->Port();
  EXPECT_GT(port, 0);
  listener->reset();
  EXPECT_TRUE(portRefuses(port));
}

TEST(PKCE, SecretsHaveTheirLengthAndAlphabet) {
  const std::regex url_safe("[A-Za-z0-9_-]*");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto verifier = randomURLSafe(32);
    auto state = randomURLSafe(16);
    ASSERT_TRUE(verifier);
    ASSERT_TRUE(state);
    auto challenge = challengeFor(*verifier);
    ASSERT_TRUE(challenge);
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_EQ(state->size(), 22u);
    EXPECT_EQ(challenge->size(), 43u);
    for (const auto* s : {&*verifier, &*state, &*challenge}) EXPECT_TRUE(std::regex_match(*s, url_safe)) << *s;
    seen.insert(*verifier);
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(PKCE, KnownChallengePair) {
  // RFC 7636 appendix B.
  auto challenge = challengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(*challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"abc", "abc", true},  {"abc", "abd", false}, {"abc", "ab", false},
      {"ab", "abc", false},   {"", "a", false},      {"xbc", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal);
  }
  EXPECT_FALSE(constantTimeEqual(std::string("a\0", 2), "a"));
}

}  // namespace
}  // namespace vexa::auth
