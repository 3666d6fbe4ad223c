#include "shared/http/failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "shared/core/context.h"
#include "shared/http/client.h"
#include "shared/platform/trust.h"
#include "testing/connect_proxy.h"
#include "testing/env_guard.h"
#include "testing/fake_backend.h"
#include "testing/scratch_dir.h"
#include "testing/test_certs.h"
#include "testing/tls_front.h"

namespace vexa::http {
namespace {

using testing::ConnectProxy;
using testing::FakeBackend;
using testing::LeafOptions;
using testing::TestCA;
using testing::TLSFront;

// A fake backend behind TLS fronts with certificates of every kind, a test CA
// that SSL_CERT_FILE names, and no proxy until a test sets one.
class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TestCA::New();
    ASSERT_TRUE(made) << made.error().Message();
    ca_.emplace(std::move(*made));
    caFile_ = (dir_.Path() / "ca.pem").string();
    ASSERT_TRUE(testing::WritePEM(ca_->CertPEM(), dir_.Path() / "ca.pem"));
    env_.Set("SSL_CERT_FILE", caFile_);
  }

  // A TLS front for the backend whose certificate `issuer` made to `wanted`.
  std::unique_ptr<TLSFront> Front(const TestCA& issuer, const LeafOptions& wanted) {
    auto leaf = issuer.Issue(wanted);
    EXPECT_TRUE(leaf) << leaf.error().Message();
    if (!leaf) return nullptr;
    auto front = std::make_unique<TLSFront>(*leaf, backend_.Port());
    EXPECT_GT(front->Port(), 0);
    return front;
  }

  // The error of a GET of `url`, or "OK (status)" when it got a reply.
  std::string Get(const std::string& url) {
    Client client(std::chrono::seconds(30));
    Request request;
    request.URL = url;
    auto reply = client.Do(Context::Background(), request);
    if (!reply) return reply.error().Message();
    return "OK (" + std::to_string(reply->Status) + ")";
  }

  FakeBackend backend_;
  testing::ScratchDir dir_;
  testing::EnvGuard env_{{"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}};
  std::optional<TestCA> ca_;
  std::string caFile_;
};

// Each way a proxy fails is told with the proxy's address, the setting that
// named it, and what it did.
TEST_F(FailureTest, ProxyFailuresNameTheProxyAndTheSetting) {
  auto front = Front(*ca_, LeafOptions::ForName("backend.vexa.test"));
  ASSERT_TRUE(front);
  const std::string tls_url =
      "https://backend.vexa.test:" + std::to_string(front->Port()) + "/v1/playbook";
  const std::string plain_url =
      "http://backend.vexa.test:" + std::to_string(backend_.Port()) + "/v1/playbook";
  ConnectProxy asking(ConnectProxy::Mode::kAskCredentials, "ann:s3cret");
  ConnectProxy tunnel;
  const std::string asking_at = "127.0.0.1:" + std::to_string(asking.Port());
  const std::string tunnel_at = "127.0.0.1:" + std::to_string(tunnel.Port());

  struct Case {
    const char* name;
    const char* variable;
    std::string proxy;
    std::string url;
    int target_port;  // where `tunnel` sends everything, 0 for where it was asked
    std::string want;
  } cases[] = {
      {"refused", "HTTPS_PROXY", "http://127.0.0.1:1", tls_url, 0,
       "the proxy 127.0.0.1:1 (from HTTPS_PROXY) refused the connection"},
      {"no credentials for a tunnel", "HTTPS_PROXY", asking.URL(), tls_url, 0,
       "the proxy " + asking_at +
           " (from HTTPS_PROXY) asks for a user name and password (HTTP 407); give them "
           "in HTTPS_PROXY as http://USER:PASSWORD@" +
           asking_at},
      {"wrong credentials", "HTTPS_PROXY", asking.URL("ann:wrong"), tls_url, 0,
       "the proxy " + asking_at +
           " (from HTTPS_PROXY) refused the user name and password it was given (HTTP 407)"},
      {"no credentials for a forwarded request", "HTTP_PROXY", asking.URL(), plain_url, 0,
       "the proxy " + asking_at +
           " (from HTTP_PROXY) asks for a user name and password (HTTP 407); give them "
           "in HTTP_PROXY as http://USER:PASSWORD@" +
           asking_at},
      {"no way through", "ALL_PROXY", tunnel.URL(), tls_url, 1,
       "the proxy " + tunnel_at +
           " (from ALL_PROXY) would not open a connection to backend.vexa.test:" +
           std::to_string(front->Port()) + " (HTTP 502)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard proxy_env;
    proxy_env.Set(c.variable, c.proxy);
    tunnel.SetTargetPort(c.target_port);
    EXPECT_EQ(Get(c.url), c.want);
  }
}

// A proxy that takes the connection and never answers is given up on once the
// connection has taken kConnectTimeout, long before the exchange's own limit.
TEST_F(FailureTest, AProxyThatNeverAnswersIsGivenUpOnAfterTheConnectTimeout) {
  ConnectProxy silent(ConnectProxy::Mode::kSilent);
  env_.Set("HTTPS_PROXY", silent.URL());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("https://backend.vexa.test:8443/mcp"),
            "the proxy 127.0.0.1:" + std::to_string(silent.Port()) +
                " (from HTTPS_PROXY) did not answer within 9 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  EXPECT_EQ(silent.Connections(), 1);
}

// A certificate that fails says why in words, directly or through a proxy
// (a proxy that inspects TLS shows its own company's authority).
TEST_F(FailureTest, CertificateFailuresSayWhatIsWrong) {
  auto stranger = TestCA::New("someone else's CA");
  ASSERT_TRUE(stranger) << stranger.error().Message();
  const std::string untrusted =
      "the server's certificate is not trusted: it was issued by a certificate authority this "
      "computer does "
      "not trust (a company network that inspects encrypted traffic uses its own); to trust your "
      "company's "
      "certificate authority, ";
  ConnectProxy tunnel;
  std::string system_bundle;
  {
    testing::EnvGuard without;
    without.Unset("SSL_CERT_FILE");
    system_bundle = platform::CertificateBundle().value_or("the system's bundle");
  }

  struct Case {
    const char* name;
    const TestCA* issuer;
    LeafOptions wanted;
    bool through_proxy;
    bool ca_file_set;
    std::string want;
  } cases[] = {
      {"valid", &*ca_, LeafOptions{}, false, true, "OK (401)"},
      {"valid, through a proxy", &*ca_, LeafOptions{}, true, true, "OK (401)"},
      {"expired", &*ca_, LeafOptions::Expired(), false, true,
       "the server's certificate has expired (if this computer's date and time are wrong, correct "
       "them)"},
      {"not yet valid", &*ca_, LeafOptions::NotYetValid(), false, true,
       "the server's certificate is not valid yet; check this computer's date and time"},
      {"another name", &*ca_, LeafOptions::ForName("other.vexa.test"), false, true,
       "the server's certificate was issued for another name, not localhost"},
      {"unknown authority, SSL_CERT_FILE set", &*stranger, LeafOptions{}, false, true,
       untrusted + "add its certificate (PEM) to " + caFile_ + ", the file SSL_CERT_FILE names"},
      {"unknown authority, the system's bundle", &*stranger, LeafOptions{}, false, false,
       untrusted +
           "set SSL_CERT_FILE to a PEM file that holds its certificate along with the authorities "
           "of " +
           system_bundle + ", or SSL_CERT_DIR to a directory of hashed certificates that holds it"},
      {"unknown authority, through a proxy", &*stranger, LeafOptions{}, true, true,
       untrusted + "add its certificate (PEM) to " + caFile_ + ", the file SSL_CERT_FILE names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto front = Front(*c.issuer, c.wanted);
    ASSERT_TRUE(front);
    testing::EnvGuard case_env;
    if (!c.ca_file_set) case_env.Unset("SSL_CERT_FILE");
    if (c.through_proxy) case_env.Set("HTTPS_PROXY", tunnel.URL());
    EXPECT_EQ(Get(front->URL() + "/v1/playbook"), c.want);
  }
  // The proxy saw only the requests meant to go through it; loopback goes direct otherwise.
  EXPECT_EQ(tunnel.Requests().size(), 0u) << "a request to localhost went through the proxy";
}

TEST_F(FailureTest, AnUnreadableCertificateFileIsNamed) {
  auto front = Front(*ca_, LeafOptions{});
  ASSERT_TRUE(front);
  const std::string missing = (dir_.Path() / "missing.pem").string();
  env_.Set("SSL_CERT_FILE", missing);
  EXPECT_EQ(Get(front->URL() + "/v1/playbook")
                .rfind("the trusted certificate authorities could not be read from " + missing +
                           " (from SSL_CERT_FILE): ",
                       0),
            0u);
}

// Schannel's words for the same failures (what Windows and Wine report) get
// the same plain text; a TLS failure that is not the certificate's keeps
// libcurl's.
TEST(FailureTextTest, SchannelMessagesInPlainWords) {
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  const std::string url = "https://api.vexa.film/mcp";
  struct Case {
    CURLcode code;
    const char* text;
    const char* want_start;
  } cases[] = {
      {CURLE_PEER_FAILED_VERIFICATION,
       "schannel: SEC_E_UNTRUSTED_ROOT (0x80090325) - The certificate chain was issued by an "
       "authority that is not "
       "trusted.",
       "the server's certificate is not trusted: "},
      {CURLE_SSL_CACERT_BADFILE,
       "schannel: next InitializeSecurityContext failed: SEC_E_UNTRUSTED_ROOT (0x80090325) - The "
       "certificate chain "
       "was issued by an authority that is not trusted.",
       "the server's certificate is not trusted: "},
      {CURLE_PEER_FAILED_VERIFICATION,
       "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_PARTIAL_CHAIN",
       "the server's certificate is not trusted: "},
      {CURLE_SSL_CONNECT_ERROR,
       "schannel: next InitializeSecurityContext failed: SEC_E_CERT_EXPIRED (0x80090328) - The "
       "received certificate "
       "has expired.",
       "the server's certificate has expired or is not valid yet; check this computer's date and "
       "time"},
      {CURLE_PEER_FAILED_VERIFICATION,
       "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_NOT_TIME_VALID",
       "the server's certificate has expired or is not valid yet; check this computer's date and "
       "time"},
      {CURLE_PEER_FAILED_VERIFICATION,
       "schannel: SNI or certificate check failed: SEC_E_WRONG_PRINCIPAL (0x80090322) - The target "
       "principal name "
       "is incorrect.",
       "the server's certificate was issued for another name, not api.vexa.film"},
      {CURLE_PEER_FAILED_VERIFICATION,
       "schannel: CertGetNameString() failed to match connection hostname (api.vexa.film) against "
       "server "
       "certificate names",
       "the server's certificate was issued for another name, not api.vexa.film"},
      {CURLE_SSL_CONNECT_ERROR,
       "schannel: next InitializeSecurityContext failed: Unknown error (0x80092013) - The "
       "revocation function was "
       "unable to check revocation because the revocation server was offline.",
       "schannel: next InitializeSecurityContext failed: Unknown error (0x80092013)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = internal::FailureText(easy, url, c.code, c.text, std::nullopt);
    EXPECT_EQ(got.rfind(c.want_start, 0), 0u) << got;
  }
  curl_easy_cleanup(easy);
}

// What a proxy's own 407 to a forwarded request says depends on where the
// proxy was set: a variable in either spelling can take credentials, the
// system's settings cannot. Other statuses are the server's.
TEST(FailureTextTest, AProxysOwnRefusalOfAForwardedRequest) {
  auto proxy = [](std::string source, std::string userinfo = "") {
    Proxy p;
    p.Scheme = "http";
    p.Host = "proxy.corp";
    p.Port = 3128;
    p.UserInfo = std::move(userinfo);
    p.Source = std::move(source);
    return std::optional<Proxy>(std::move(p));
  };
  const std::string url = "http://api.vexa.test/mcp";
  EXPECT_EQ(internal::ForwardRefusalText(url, 407, proxy("http_proxy")),
            "the proxy proxy.corp:3128 (from http_proxy) asks for a user name and password (HTTP "
            "407); give them in http_proxy as http://USER:PASSWORD@proxy.corp:3128");
  EXPECT_EQ(internal::ForwardRefusalText(url, 407, proxy("the Windows proxy settings")),
            "the proxy proxy.corp:3128 (from the Windows proxy settings) asks for a user name and "
            "password (HTTP 407); vexa-mcp cannot sign in to it with your system account; set "
            "HTTP_PROXY to http://USER:PASSWORD@proxy.corp:3128");
  EXPECT_EQ(internal::ForwardRefusalText(url, 407, proxy("HTTP_PROXY", "ann:x")),
            "the proxy proxy.corp:3128 (from HTTP_PROXY) refused the user name and password it was "
            "given (HTTP 407)");
  EXPECT_EQ(internal::ForwardRefusalText(url, 403, proxy("HTTP_PROXY")), std::nullopt);
  EXPECT_EQ(internal::ForwardRefusalText(url, 407, std::nullopt), std::nullopt);
  // Through a tunnel a 407 can only be the server's own.
  EXPECT_EQ(internal::ForwardRefusalText("https://api.vexa.film/mcp", 407, proxy("HTTPS_PROXY")),
            std::nullopt);
}

}  // namespace
}  // namespace vexa::http
