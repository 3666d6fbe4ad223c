#include "shared/auth/oauth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "shared/core/rfc3339.h"
#include "testing/fake_oauth.h"
#include "testing/log_capture.h"

namespace vexa::auth {
namespace {

using vexa::config::Config;
using vexa::testing::FakeOAuth;
using vexa::testing::LogCapture;

Config configFor(const std::string& api_url) {
  Config cfg;
  cfg.Mode = "production";
  cfg.APIURL = api_url;
  cfg.AppURL = api_url;
  cfg.UserAgent = "vexa-mcp/0.1.0";
  return cfg;
}

TEST(TokenEndpoint, EveryReplyHasOneOutcome) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* content_type;
    const char* want_err;  // nullptr: success
  };
  const Case cases[] = {
      {"error alone", 400, R"({"error":"invalid_grant"})", "application/json",
       "VEXA rejected the login: invalid_grant"},
      {"error with description", 400, R"({"error":"invalid_grant","error_description":"The code has expired"})",
       "application/json", "VEXA rejected the login: The code has expired (invalid_grant)"},
      {"200 carrying an error", 200, R"({"access_token":"at","error":"server_error"})", "application/json",
       "VEXA rejected the login: server_error"},
      {"502 with HTML", 502, "<html><body>Bad Gateway</body></html>", "text/html",
       "VEXA returned an unreadable token response (HTTP 502)"},
      {"500 empty object", 500, "{}", "application/json", "VEXA rejected the login (HTTP 500)"},
      {"status decides over a token", 503, R"({"access_token":"at"})", "application/json",
       "VEXA rejected the login (HTTP 503)"},
      {"200 without access token", 200, R"({"expires_in":3600})", "application/json",
       "VEXA returned no access token. Run `vexa-mcp login` to try again"},
      {"200 null", 200, "null", "application/json",
       "VEXA returned no access token. Run `vexa-mcp login` to try again"},
      {"empty body", 200, "", "application/json", "VEXA returned an unreadable token response (HTTP 200)"},
      {"array", 200, "[]", "application/json", "VEXA returned an unreadable token response (HTTP 200)"},
      {"expires_in as text", 200, R"({"access_token":"at","expires_in":"3600"})", "application/json",
       "VEXA returned an unreadable token response (HTTP 200)"},
      {"expires_in with a fraction", 200, R"({"access_token":"at","expires_in":3600.5})", "application/json",
       "VEXA returned an unreadable token response (HTTP 200)"},
      {"truncated inside the token", 200, R"({"access_token":"SECRET-0123456789)", "application/json",
       "VEXA returned an unreadable token response (HTTP 200)"},
      {"error as a number", 400, R"({"error":400})", "application/json",
       "VEXA returned an unreadable token response (HTTP 400)"},
      {"success", 200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"account":"ann","x":[1]})",
       "application/json", nullptr},
      {"anything after the first value is ignored", 200,
       R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"account":"ann"} trailing {"x")",
       "application/json", nullptr},
  };
  FakeOAuth server;
  auto cfg = configFor(server.URL());
  LogCapture logs("debug");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetTokenReply({c.status, c.body, c.content_type});
    auto r = refreshAccessToken(Context::Background(), "rt", cfg);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, (TokenResponse{"at", "rt", 3600, "ann", "", ""}));
  }
  // Reply bodies can hold tokens: the debug log tells what went wrong without quoting them.
  EXPECT_NE(logs.Text().find("DEBUG token exchange -> " + cfg.TokenURL() + " (refresh_token)"), std::string::npos);
  EXPECT_EQ(logs.Text().find("SECRET-0123456789"), std::string::npos) << logs.Text();
}

TEST(TokenEndpoint, FormsListFieldsInByteOrder) {
  FakeOAuth server;
  server.SetTokenReply({200, R"({"access_token":"at"})"});
  auto cfg = configFor(server.URL());

  ASSERT_TRUE(exchangeCode(Context::Background(), "c/d e", "verifier-1", "http://127.0.0.1:1234/callback", cfg));
  ASSERT_TRUE(refreshAccessToken(Context::Background(), "r t&x=y", cfg));

  auto reqs = server.TokenRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Body,
            "client_id=vexa-mcp&code=c%2Fd+e&code_verifier=verifier-1&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1234%2Fcallback");
  EXPECT_EQ(reqs[1].Body, "client_id=vexa-mcp&grant_type=refresh_token&refresh_token=r+t%26x%3Dy");
  for (const auto& req : reqs) {
    EXPECT_EQ(req.ContentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(req.Accept, "application/json");
    EXPECT_EQ(req.UserAgent, "vexa-mcp/0.1.0");
  }
}

TEST(TokenEndpoint, NoReplyIsUnreachableNotACancellation) {
  std::string url;
  {
    FakeOAuth gone;  // a port that was just closed refuses connections
    url = gone.URL();
  }
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  FakeOAuth live;
  const struct {
    const char* name;
    std::string base;
    Context ctx;
    std::string shown;  // the address as the message gives it
  } cases[] = {
      {"refused", url, Context::Background(), url},
      {"cancelled before sending", live.URL(), cancelled, live.URL()},
      // A password in the address stays out of the message.
      {"refused, with user information", "http://ann:SECRET-pw@" + url.substr(7),
       Context::Background(), url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refreshAccessToken(c.ctx, "rt", configFor(c.base));
    ASSERT_FALSE(r);
    const auto& msg = r.error().Message();
    const std::string head = "cannot reach VEXA at " + c.shown + "/oauth/cli/token: ";
    EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
    EXPECT_GT(msg.size(), head.size() + std::string(". Check VEXA_API_URL and your network").size());
    EXPECT_TRUE(msg.ends_with(". Check VEXA_API_URL and your network")) << msg;
    EXPECT_FALSE(r.error().Is(ErrCanceled));
    EXPECT_EQ(r.error().Cause(), nullptr);
  }
  EXPECT_TRUE(live.TokenRequests().empty());
}

TEST(TokenEndpoint, MalformedBaseURLCannotBuildTheRequest) {
  auto r = refreshAccessToken(Context::Background(), "rt", configFor("http://127.0.0.1:port"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("could not build the token request: ", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Cause(), nullptr);
}

TEST(ExpiryFrom, UnknownLifetimesGiveZero) {
  const std::int64_t unknown[] = {0, -1, -3600, std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t lifetime : unknown) {
    SCOPED_TRACE(lifetime);
    EXPECT_EQ(expiryFrom(lifetime), 0);
  }
  auto before = NowUnix();
  auto got = expiryFrom(3600);
  EXPECT_GE(got, before + 3600);
  EXPECT_LE(got, NowUnix() + 3600);
  EXPECT_EQ(expiryFrom(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace vexa::auth
