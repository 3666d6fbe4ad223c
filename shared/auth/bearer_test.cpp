#include "shared/auth/bearer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "shared/auth/errors.h"
#include "shared/core/rfc3339.h"
#include "shared/platform/files.h"
#include "testing/fake_oauth.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace vexa::auth {
namespace {

using vexa::config::Config;
using vexa::testing::FakeOAuth;
using vexa::testing::LogCapture;
using vexa::testing::ScratchDir;

Config testConfig(const ScratchDir& dir, const FakeOAuth& server) {
  Config cfg;
  cfg.Mode = "production";
  cfg.APIURL = server.URL();
  cfg.AppURL = server.URL();
  cfg.ConfigDir = (dir.Path() / "cfg").string();
  cfg.CredentialsPath = (dir.Path() / "cfg" / "credentials.json").string();
  cfg.UserAgent = "vexa-mcp/0.1.0";
  return cfg;
}

Credentials oauthCreds(std::string access, std::string refresh, std::int64_t expires_at) {
  return Credentials{"oauth", "", std::move(access), std::move(refresh), expires_at, "", "ann", ""};
}

TEST(BearerStaleness, RefreshesWithinTheLastMinute) {
  const std::int64_t now = 1'700'000'000;
  const struct {
    std::int64_t expires_at;
    bool stale;
  } cases[] = {{0, false}, {now + 61, false}, {now + 60, true}, {now, true}, {now - 3600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at - now);
    EXPECT_EQ(expiresWithinRefreshWindow(c.expires_at, now), c.stale);
  }
}

TEST(BearerProvider, HeadersRefreshOnlyWhenNeeded) {
  struct Case {
    const char* name;
    Credentials creds;
    std::string want_token;  // "" when refreshed: the server's new token
    size_t want_requests;
  };
  const std::int64_t now = NowUnix();
  const Case cases[] = {
      {"fresh token", oauthCreds("fresh-token", "rt", now + 3600), "fresh-token", 0},
      {"unknown expiry is never renewed", oauthCreds("ancient-token", "rt", 0), "ancient-token", 0},
      {"expired", oauthCreds("old-token", "rt", now - 10), "", 1},
      {"only a refresh token", oauthCreds("", "rt", 0), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOAuth server;
    ScratchDir dir;
    auto cfg = testConfig(dir, server);
    bearerProvider p(cfg, c.creds, "test");

    auto h = p.Headers();
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_EQ(h->size(), 1u);
    auto sent = h->at("Authorization");
    EXPECT_EQ(server.TokenRequests().size(), c.want_requests);
    if (c.want_requests == 0) {
      EXPECT_EQ(sent, "Bearer " + c.want_token);
      EXPECT_FALSE(std::filesystem::exists(cfg.CredentialsPath));
      continue;
    }
    EXPECT_EQ(sent.rfind("Bearer refreshed-access-", 0), 0u) << sent;
    // A second call uses the refreshed token without asking again.
    auto again = p.Headers();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *h);
    EXPECT_EQ(server.TokenRequests().size(), 1u);
  }
}

TEST(BearerProvider, RefreshKeepsOldRefreshTokenAndSavesTheRecord) {
  FakeOAuth server;  // its refresh replies carry no refresh_token
  ScratchDir dir;
  auto cfg = testConfig(dir, server);
  LogCapture logs("debug");
  auto before = NowUnix();
  auto p = NewBearerProvider(cfg, oauthCreds("old-access-token", "the-refresh-token", before - 1), "test");

  auto h = p->Headers();
  ASSERT_TRUE(h) << h.error().Message();
  auto mem = CurrentCredentials(*p, Credentials{});
  EXPECT_EQ("Bearer " + mem.AccessToken, h->at("Authorization"));
  EXPECT_EQ(mem.RefreshToken, "the-refresh-token");
  EXPECT_EQ(mem.Account, "ann");
  EXPECT_GE(mem.ExpiresAt, before + 3600);
  EXPECT_LE(mem.ExpiresAt, NowUnix() + 3600);

  auto saved = ReadCredentials(cfg);
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->SavedAt.empty());
  mem.SavedAt = saved->SavedAt;
  EXPECT_EQ(*saved, mem);

  // The refresh is visible in the debug log, the secrets are not.
  auto all = logs.Text();
  EXPECT_NE(all.find("DEBUG access token is stale; refreshing"), std::string::npos) << all;
  for (const auto& secret : {std::string("the-refresh-token"), mem.AccessToken, std::string("old-access-token")}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST(BearerProvider, RefreshTakesNewRefreshTokenAndAccountWhenGiven) {
  FakeOAuth server;
  server.SetTokenReply({200, R"({"access_token":"new-at","refresh_token":"new-rt","account":"bob"})"});
  ScratchDir dir;
  auto cfg = testConfig(dir, server);
  bearerProvider p(cfg, oauthCreds("", "old-rt", 0), "test");
  ASSERT_TRUE(p.Headers());
  auto mem = p.Credentials();
  EXPECT_EQ(mem.AccessToken, "new-at");
  EXPECT_EQ(mem.RefreshToken, "new-rt");
  EXPECT_EQ(mem.Account, "bob");
  EXPECT_EQ(mem.ExpiresAt, 0) << "a reply without a lifetime leaves the expiry unknown";
  EXPECT_EQ(p.Describe(), "bob — oauth **** (test)");
}

TEST(BearerProvider, FailedRefreshIsNotAuthenticatedAndChangesNothing) {
  struct Case {
    const char* name;
    Credentials creds;
    bool canned_failure;
    size_t want_requests;
    const char* want_debug;  // nullptr: no log line at all
  };
  const Case cases[] = {
      {"stale without refresh token", oauthCreds("old", "", NowUnix() - 5), false, 0, nullptr},
      {"endpoint refuses", oauthCreds("old", "rt", NowUnix() - 5), true, 1,
       "DEBUG refresh failed: VEXA rejected the login: invalid_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOAuth server;
    if (c.canned_failure) server.SetTokenReply({400, R"({"error":"invalid_grant"})"});
    ScratchDir dir;
    auto cfg = testConfig(dir, server);
    LogCapture logs("debug");
    bearerProvider p(cfg, c.creds, "test");

    auto h = p.Headers();
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(ErrNotAuthenticated));
    EXPECT_EQ(h.error().Message(), ErrNotAuthenticated.Text());
    EXPECT_EQ(server.TokenRequests().size(), c.want_requests);
    EXPECT_EQ(p.Credentials(), c.creds);
    EXPECT_FALSE(std::filesystem::exists(cfg.CredentialsPath));
    if (c.want_debug == nullptr) {
      EXPECT_EQ(logs.Text(), "");
    } else {
      EXPECT_NE(logs.Text().find(c.want_debug), std::string::npos) << logs.Text();
    }
    // No back-off: the next call tries again.
    EXPECT_FALSE(p.Headers());
    EXPECT_EQ(server.TokenRequests().size(), 2 * c.want_requests);
  }
}

TEST(BearerProvider, SaveFailureWarnsAndStillSendsTheNewToken) {
  FakeOAuth server;
  ScratchDir dir;
  auto cfg = testConfig(dir, server);
  // A directory in the file's place makes every write fail.
  std::filesystem::create_directories(std::filesystem::path(cfg.CredentialsPath) / "x");
  LogCapture logs("info");
  bearerProvider p(cfg, oauthCreds("old", "rt", 1), "test");

  auto h = p.Headers();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->at("Authorization"), "Bearer " + p.Credentials().AccessToken);
  EXPECT_NE(p.Credentials().AccessToken, "old");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u) << logs.Text();
  EXPECT_NE(lines[0].find(" WARN Refreshed the VEXA token but could not save it to " + cfg.CredentialsPath + ": "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find(p.Credentials().AccessToken), std::string::npos);
}

TEST(BearerProvider, ParallelCallsShareOneSuccessfulRefresh) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "renewal succeeds" : "renewal fails");
    FakeOAuth server;
    // Slow enough that the second call arrives while the first is refreshing.
    server.SetTokenDelay(std::chrono::milliseconds(300));
    if (!succeed) server.SetTokenReply({500, "{}"});
    ScratchDir dir;
    auto cfg = testConfig(dir, server);
    auto p = NewBearerProvider(cfg, oauthCreds("old", "rt", NowUnix() - 5), "test");

    Result<HeaderMap> results[2] = {Fail(Errorf("not run")), Fail(Errorf("not run"))};
    std::thread a([&] { results[0] = p->Headers(); });
    std::thread b([&] { results[1] = p->Headers(); });
    a.join();
    b.join();

    EXPECT_EQ(server.TokenRequests().size(), succeed ? 1u : 2u);
    for (const auto& r : results) {
      EXPECT_EQ(r.has_value(), succeed);
      if (succeed && r) {
        EXPECT_EQ(r->at("Authorization"), "Bearer " + CurrentCredentials(*p, Credentials{}).AccessToken);
      }
      if (!succeed && !r) {
        EXPECT_TRUE(r.error().Is(ErrNotAuthenticated));
      }
    }
  }
}

// Providers made from the credentials file, as two servers sharing one sign-in
// have: the second to find the token stale waits for the first's refresh and
// takes its token, without asking the token endpoint again.
TEST(StoredBearerProvider, ConcurrentRefreshesAskOnceAndShareTheToken) {
  FakeOAuth server;
  server.SetTokenDelay(std::chrono::milliseconds(300));
  ScratchDir dir;
  auto cfg = testConfig(dir, server);
  ASSERT_TRUE(WriteCredentials(cfg, oauthCreds("old", "rt", NowUnix() - 5)));
  auto first = Resolve(cfg);
  auto second = Resolve(cfg);
  ASSERT_TRUE(first && second);

  Result<HeaderMap> results[2] = {Fail(Errorf("not run")), Fail(Errorf("not run"))};
  std::thread a([&] { results[0] = (*first)->Headers(); });
  std::thread b([&] { results[1] = (*second)->Headers(); });
  a.join();
  b.join();
  EXPECT_EQ(server.TokenRequests().size(), 1u);
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(*results[0], *results[1]);
  auto saved = ReadCredentials(cfg);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(results[0]->at("Authorization"), "Bearer " + saved->AccessToken);
}

// A refresh the token endpoint refuses looks at the file once more: a
// process that lost the race to one that refreshed without the lock still ends
// up with the winner's token. With nothing new there the refusal stands.
TEST(StoredBearerProvider, RefusedRefreshLooksAtTheFileOnceMore) {
  for (bool winner_saved : {true, false}) {
    SCOPED_TRACE(winner_saved ? "another process saved a fresh token" : "nothing new in the file");
    FakeOAuth server;
    server.SetTokenDelay(std::chrono::milliseconds(300));
    server.SetTokenReply({400, R"({"error":"invalid_grant"})"});
    ScratchDir dir;
    auto cfg = testConfig(dir, server);
    ASSERT_TRUE(WriteCredentials(cfg, oauthCreds("old", "rt", NowUnix() - 5)));
    auto p = Resolve(cfg);
    ASSERT_TRUE(p);

    Result<HeaderMap> h = Fail(Errorf("not run"));
    std::thread refreshing([&] { h = (*p)->Headers(); });
    for (int i = 0; i < 2000 && server.TokenRequests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Written while the refresh holds the lock, as a writer without it would.
    if (winner_saved) {
      ASSERT_TRUE(WriteCredentialsUnderLock(cfg, oauthCreds("winner", "rt2", NowUnix() + 3600),
                                         platform::FileLock()));
    }
    refreshing.join();
    EXPECT_EQ(server.TokenRequests().size(), 1u);
    if (winner_saved) {
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(h->at("Authorization"), "Bearer winner");
    } else {
      ASSERT_FALSE(h);
      EXPECT_TRUE(h.error().Is(ErrNotAuthenticated));
    }
  }
}

// A refresh never undoes what happened to the file meanwhile: after a
// sign-out, or with another sign-in in its place, the provider stops, asks
// nothing and leaves the file as it is. A fresh token of the same sign-in is
// taken as it is; a stale one is refreshed with the file's refresh token.
TEST(StoredBearerProvider, TheFileDecidesBeforeARefresh) {
  const std::int64_t now = NowUnix();
  struct Case {
    const char* name;
    std::optional<Credentials> file;  // nullopt: removed
    bool ok;
    size_t token_requests;
    std::string sent;       // for ok without a request
    std::string refreshed;  // the refresh token the request carried
  };
  const Case cases[] = {
      {"signed out", std::nullopt, false, 0, "", ""},
      {"signed in with an API key", Credentials{"api_key", "key-123456789", "", "", 0, "", "", ""},
       false, 0, "", ""},
      {"signed in to another backend",
       Credentials{"oauth", "", "other", "rt-other", now + 3600, "https://api.other.test", "ann",
                   ""},
       false, 0, "", ""},
      {"renewed elsewhere", oauthCreds("renewed", "rt2", now + 3600), true, 0, "Bearer renewed",
       ""},
      {"signed in again, already stale", oauthCreds("again", "rt3", now - 5), true, 1, "",
       "refresh_token=rt3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOAuth server;
    ScratchDir dir;
    auto cfg = testConfig(dir, server);
    ASSERT_TRUE(WriteCredentials(cfg, oauthCreds("old", "rt", now - 5)));
    auto p = Resolve(cfg);
    ASSERT_TRUE(p);
    if (!c.file) {
      ASSERT_TRUE(ClearCredentials(cfg));
    } else {
      ASSERT_TRUE(WriteCredentials(cfg, *c.file));
    }
    auto before = platform::ReadFile(cfg.CredentialsPath);

    auto h = (*p)->Headers();
    EXPECT_EQ(h.has_value(), c.ok) << (h ? "" : h.error().Message());
    ASSERT_EQ(server.TokenRequests().size(), c.token_requests);
    if (c.token_requests > 0) {
      EXPECT_NE(server.TokenRequests()[0].Body.find(c.refreshed), std::string::npos)
          << server.TokenRequests()[0].Body;
    } else {
      if (c.ok) {
        EXPECT_EQ(h->at("Authorization"), c.sent);
      }
      // Nothing asked, nothing written.
      auto after = platform::ReadFile(cfg.CredentialsPath);
      EXPECT_EQ(after.has_value(), before.has_value());
      if (after && before) {
        EXPECT_EQ(*after, *before);
      }
    }
  }
}

}  // namespace
}  // namespace vexa::auth
