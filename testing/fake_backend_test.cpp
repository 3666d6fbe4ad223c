#include "testing/fake_backend.h"

#include <gtest/gtest.h>

#include "shared/http/client.h"
#include "shared/netutil/url.h"

namespace vexa::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The verifier/challenge pair of RFC 7636, appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kRedirect = "http://127.0.0.1:1/callback";

class FakeBackendOAuth : public ::testing::Test {
 protected:
  http::Response Send(const std::string& method, const std::string& path, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.Method = method;
    req.URL = fake_.URL() + path;
    req.Body = body;
    req.Headers = std::move(headers);
    auto res = client_.Do(Context::Background(), req);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : http::Response{};
  }

  // Runs the authorize step and returns the redirect's query.
  std::string Authorize(const std::string& state = "st-1") {
    auto res = Send("GET", "/oauth/cli/authorize?" + netutil::EncodeForm({{"client_id", "vexa-mcp"},
                                                                           {"code_challenge", kChallenge},
                                                                           {"code_challenge_method", "S256"},
                                                                           {"redirect_uri", kRedirect},
                                                                           {"response_type", "code"},
                                                                           {"scope", "mcp"},
                                                                           {"state", state}}));
    EXPECT_EQ(res.Status, 302);
    for (const auto& [k, v] : res.Headers) {
      if (k == "location") {
        EXPECT_EQ(v.rfind(std::string(kRedirect) + "?", 0), 0u) << v;
        return v.substr(v.find('?') + 1);
      }
    }
    ADD_FAILURE() << "no Location header";
    return "";
  }

  http::Response Token(const netutil::Form& form) {
    return Send("POST", "/oauth/cli/token", netutil::EncodeForm(form),
                {{"content-type", "application/x-www-form-urlencoded"}});
  }

  FakeBackend fake_;
  http::Client client_{5s};
};

TEST_F(FakeBackendOAuth, CodeExchangeChecksClientCodeVerifierAndRedirect) {
  struct Case {
    const char* name;
    std::string client_id;
    std::string verifier;
    std::string redirect;
    int want_status;
    const char* want_error;
  };
  const Case cases[] = {
      {"valid", "vexa-mcp", kVerifier, kRedirect, 200, ""},
      {"verifier of another login", "vexa-mcp", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXl", kRedirect, 400,
       "invalid_grant"},
      {"challenge sent as verifier", "vexa-mcp", kChallenge, kRedirect, 400, "invalid_grant"},
      {"other redirect", "vexa-mcp", kVerifier, "http://127.0.0.1:2/callback", 400, "invalid_grant"},
      {"other client", "someone-else", kVerifier, kRedirect, 401, "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = netutil::QueryValue(Authorize(), "code");
    ASSERT_FALSE(code.empty());
    auto res = Token({{"grant_type", "authorization_code"},
                      {"client_id", c.client_id},
                      {"code", code},
                      {"code_verifier", c.verifier},
                      {"redirect_uri", c.redirect}});
    EXPECT_EQ(res.Status, c.want_status) << res.Body;
    json body = json::parse(res.Body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res.Body;
    if (c.want_status == 200) {
      ASSERT_TRUE(body["access_token"].is_string());
      EXPECT_TRUE(body["refresh_token"].is_string());
      EXPECT_EQ(body["expires_in"], 3600);
      // The issued token now opens the JSON-RPC endpoint.
      auto rpc = Send("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
                      {{"authorization", "Bearer " + body["access_token"].get<std::string>()}});
      EXPECT_EQ(rpc.Status, 200) << rpc.Body;
      // A code is good for one exchange only.
      auto again = Token({{"grant_type", "authorization_code"},
                          {"client_id", "vexa-mcp"},
                          {"code", code},
                          {"code_verifier", kVerifier},
                          {"redirect_uri", kRedirect}});
      EXPECT_EQ(again.Status, 400);
    } else {
      EXPECT_EQ(body.value("error", ""), c.want_error);
      EXPECT_FALSE(body.contains("access_token"));
    }
  }
  EXPECT_EQ(fake_.ExchangeCount(), 1);
}

TEST_F(FakeBackendOAuth, RefreshNeedsAKnownTokenAndIsCounted) {
  auto [access, refresh] = fake_.IssueTokens();
  auto ok = Token({{"grant_type", "refresh_token"}, {"client_id", "vexa-mcp"}, {"refresh_token", refresh}});
  EXPECT_EQ(ok.Status, 200) << ok.Body;
  auto unknown = Token({{"grant_type", "refresh_token"}, {"client_id", "vexa-mcp"}, {"refresh_token", "rt-nope"}});
  EXPECT_EQ(unknown.Status, 400);
  EXPECT_EQ(json::parse(unknown.Body, nullptr, false).value("error", ""), "invalid_grant");
  EXPECT_EQ(fake_.RefreshCount(), 1);
}

TEST_F(FakeBackendOAuth, AuthorizeOutcomes) {
  struct Case {
    AuthorizeOutcome outcome;
    const char* want_code;  // "*" any non-empty
    const char* want_error;
    bool state_matches;
  };
  for (const Case& c : {Case{AuthorizeOutcome::kApprove, "*", "", true}, Case{AuthorizeOutcome::kDeny, "", "access_denied", true},
                        Case{AuthorizeOutcome::kError, "", "server_error", true}, Case{AuthorizeOutcome::kNoCode, "", "", true},
                        Case{AuthorizeOutcome::kWrongState, "*", "", false}}) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    fake_.SetAuthorize(c.outcome);
    std::string query = Authorize("s t&");
    std::string code = netutil::QueryValue(query, "code");
    EXPECT_EQ(!code.empty(), std::string(c.want_code) == "*") << query;
    EXPECT_EQ(netutil::QueryValue(query, "error"), c.want_error);
    EXPECT_EQ(netutil::QueryValue(query, "state") == "s t&", c.state_matches) << query;
  }
}

}  // namespace
}  // namespace vexa::testing
