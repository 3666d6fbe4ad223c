// The built program on the way a user's requests take on a real network:
// through a proxy named in the environment, to a TLS backend whose
// certificate comes from a test CA. The backend is named backend.vexa.test,
// which only the proxy resolves (to 127.0.0.1), so nothing leaves the machine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shared/platform/trust.h"
#include "testing/cli_runner.h"
#include "testing/connect_proxy.h"
#include "testing/env_guard.h"
#include "testing/fake_backend.h"
#include "testing/mcp_session.h"
#include "testing/test_certs.h"
#include "testing/tls_front.h"

namespace vexa::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kCheck = ". Check VEXA_API_URL and your network.";

class NetworkPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCA::New();
    ASSERT_TRUE(ca) << ca.error().Message();
    caFile_ = (runner_.Home() / "company-ca.pem").string();
    ASSERT_TRUE(WritePEM(ca->CertPEM(), caFile_));
    auto leaf = ca->Issue(LeafOptions{{"backend.vexa.test", "localhost"}, {}});
    ASSERT_TRUE(leaf) << leaf.error().Message();
    front_ = std::make_unique<TLSFront>(*leaf, backend_.Port());
    ASSERT_GT(front_->Port(), 0);
    apiURL_ = "https://backend.vexa.test:" + std::to_string(front_->Port());
    runner_.SetEnv("SSL_CERT_FILE", caFile_);
    runner_.SetEnv("VEXA_API_URL", apiURL_);
    runner_.SetEnv("VEXA_API_KEY", FakeBackend::kTestAPIKey);
  }

  // What status says of the trust store: the program's own platform rule for
  // the same SSL_CERT_FILE (on Windows the system store serves instead).
  std::string TrustLine() const {
    EnvGuard env;
    env.Set("SSL_CERT_FILE", caFile_);
    env.Unset("SSL_CERT_DIR");
    return "Certificates: " + platform::TrustStoreDescription() + "\n";
  }

  FakeBackend backend_;
  CLIRunner runner_;
  std::string caFile_;
  std::unique_ptr<TLSFront> front_;
  std::string apiURL_;
};

TEST_F(NetworkPathTest, StatusShowsThePathAndConnectsThroughTheProxy) {
  ConnectProxy proxy(ConnectProxy::Mode::kAskCredentials, "ann:s3cret");
  runner_.SetEnv("HTTPS_PROXY", proxy.URL("ann:s3cret"));
  auto r = runner_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  const std::string path =
      "Proxy:        http://ann:****@127.0.0.1:" + std::to_string(proxy.Port()) +
      " (from HTTPS_PROXY)\n" + TrustLine() + "Connectivity: checking\u2026\n";
  EXPECT_NE(r.Out.find(path + "\u2713 Connected. 1 tool(s) available from the backend.\n"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Out.find("s3cret"), std::string::npos) << "the proxy's password is shown";
  auto seen = proxy.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().Method, "CONNECT");
  EXPECT_EQ(seen.front().Target, "backend.vexa.test:" + std::to_string(front_->Port()));
}

TEST_F(NetworkPathTest, StatusSaysWhatTheProxyDid) {
  ConnectProxy asking(ConnectProxy::Mode::kAskCredentials, "ann:s3cret");
  const std::string asking_at = "127.0.0.1:" + std::to_string(asking.Port());
  struct Case {
    const char* name;
    std::string proxy;
    std::string want;
  } cases[] = {
      {"refused", "http://127.0.0.1:1",
       "the proxy 127.0.0.1:1 (from HTTPS_PROXY) refused the connection"},
      {"407", asking.URL(),
       "the proxy " + asking_at +
           " (from HTTPS_PROXY) asks for a user name and password (HTTP 407); give them in "
           "HTTPS_PROXY as "
           "http://USER:PASSWORD@" +
           asking_at},
      {"unusable", "ftp://proxy.corp",
       "the proxy address in HTTPS_PROXY (ftp://proxy.corp) is not one vexa-mcp can use: it must "
       "start with "
       "http://, https:// or socks5://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.SetEnv("HTTPS_PROXY", c.proxy);
    auto r = runner_.Run({"status"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err,
              "\u2717 Cannot reach VEXA backend at " + apiURL_ + "/mcp: " + c.want + kCheck + "\n");
  }
}

// A proxy that accepts and never answers: start-up gives up on it after the
// connect timeout, well inside its own deadline, and says so with the
// proxy's name (one full stop where the message meets the log's text); the
// server then serves, and a tool call gets the same answer.
TEST_F(NetworkPathTest, ServeGivesUpOnASilentProxyAndNamesIt) {
  ConnectProxy silent(ConnectProxy::Mode::kSilent);
  runner_.SetEnv("HTTPS_PROXY", silent.URL());
  const auto started = std::chrono::steady_clock::now();
  MCPSession session(runner_.Start({"serve"}));
  auto init = session.Call(1, "initialize", json::object(), 30s);
  ASSERT_TRUE(init) << session.Stderr();
  EXPECT_FALSE((*init)["result"].contains("instructions"));
  const std::string failure = "Cannot reach VEXA backend at " + apiURL_ +
                              "/mcp: the proxy 127.0.0.1:" + std::to_string(silent.Port()) +
                              " (from HTTPS_PROXY) did not answer within 9 seconds" + kCheck;
  const std::string err = session.Stderr();
  EXPECT_NE(err.find("WARN Backend not reachable at startup: " + failure +
                     " Serving anyway; the next tool call will retry and report the real reason."),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Request cancelled"), std::string::npos) << err;

  auto call = session.Call(2, "tools/call", {{"name", "x"}, {"arguments", json::object()}}, 30s);
  ASSERT_TRUE(call) << session.Stderr();
  EXPECT_EQ((*call)["result"]["isError"], true);
  EXPECT_EQ((*call)["result"]["content"][0]["text"], "VEXA error: " + failure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  session.CloseInput();
  EXPECT_EQ(session.Finish(), 0);
}

// A refresh at the token endpoint that cannot get through says which proxy
// refused it, as the backend's calls do (in the log: what the user is told
// is that the session could not be kept).
TEST_F(NetworkPathTest, TokenRefreshThroughARefusingProxyNamesIt) {
  runner_.UnsetEnv("VEXA_API_KEY");
  runner_.SetEnv("HTTPS_PROXY", "http://127.0.0.1:1");
  runner_.SetEnv("VEXA_LOG_LEVEL", "debug");
  fs::create_directories(runner_.ConfigDir());
  const fs::path file = runner_.ConfigDir() / "credentials.json";
  std::ofstream(file) << json{
      {"method", "oauth"},
      {"accessToken", "tok-expired-0000"},
      {"refreshToken", "ref-0000"},
      {"expiresAt", 1},
      {"apiUrl", apiURL_}}.dump();
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto r = runner_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(
      r.Err.find(
          "refresh failed: cannot reach VEXA at " + apiURL_ +
          "/oauth/cli/token: the proxy 127.0.0.1:1 (from HTTPS_PROXY) refused the connection. "
          "Check VEXA_API_URL and your network"),
      std::string::npos)
      << r.Err;
}

TEST_F(NetworkPathTest, StatusSaysWhatIsWrongWithTheCertificate) {
  auto stranger = TestCA::New("a company's TLS inspection CA");
  ASSERT_TRUE(stranger) << stranger.error().Message();
  auto leaf = stranger->Issue(LeafOptions{{"backend.vexa.test", "localhost"}, {}});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  TLSFront inspecting(*leaf, backend_.Port());
  const std::string url = "https://localhost:" + std::to_string(inspecting.Port());
  runner_.SetEnv("VEXA_API_URL", url);
  auto r = runner_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err,
            "\u2717 Cannot reach VEXA backend at " + url +
                "/mcp: the server's certificate is not trusted: it was issued by a certificate "
                "authority this computer does not trust (a company network that inspects encrypted "
                "traffic uses its own); to trust your company's certificate authority, add its "
                "certificate (PEM) to " +
                caFile_ + ", the file SSL_CERT_FILE names" + kCheck + "\n");
}

}  // namespace
}  // namespace vexa::testing
