#include "shared/http/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shared/core/context.h"
#include "shared/crypto/crypto.h"
#include "shared/http/client.h"
#include "shared/http/pool.h"
#include "testing/connect_proxy.h"
#include "testing/env_guard.h"
#include "testing/fake_backend.h"
#include "testing/scratch_dir.h"
#include "testing/test_certs.h"
#include "testing/tls_front.h"

namespace vexa::http {
namespace {

// Every variable that can choose a proxy, unset for each test.
const std::initializer_list<std::string> kProxyVariables = {
    "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",    "all_proxy",
    "ALL_PROXY",   "no_proxy",    "NO_PROXY",   "REQUEST_METHOD"};

// "URL from SOURCE", "direct", or "error: TEXT".
std::string choice(std::string_view url) {
  auto chosen = ProxyFor(url);
  if (!chosen) return "error: " + chosen.error().Message();
  if (!*chosen) return "direct";
  return (*chosen)->URL() + " from " + (*chosen)->Source;
}

TEST(ProxyForTest, TheEnvironmentChoosesByScheme) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* url;
    const char* want;
  } cases[] = {
      {"nothing set", {}, "https://api.vexa.film/mcp", "direct"},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", "proxy.corp:3128"}},
       "https://api.vexa.film/mcp",
       "http://proxy.corp:3128 from HTTPS_PROXY"},
      {"a path after the address",
       {{"HTTPS_PROXY", "http://proxy.corp:3128/"}},
       "https://api.vexa.film/mcp",
       "http://proxy.corp:3128 from HTTPS_PROXY"},
      {"HTTPS_PROXY is not for http://",
       {{"HTTPS_PROXY", "proxy.corp:3128"}},
       "http://api.vexa.test/mcp",
       "direct"},
      {"HTTP_PROXY in upper case counts",
       {{"HTTP_PROXY", "http://proxy.corp:8080"}},
       "http://api.vexa.test/mcp",
       "http://proxy.corp:8080 from HTTP_PROXY"},
      {"HTTP_PROXY is not for https://",
       {{"HTTP_PROXY", "proxy.corp:8080"}},
       "https://api.vexa.film/mcp",
       "direct"},
      {"HTTP_PROXY is ignored in a CGI program",
       {{"HTTP_PROXY", "proxy.corp:8080"}, {"REQUEST_METHOD", "GET"}},
       "http://api.vexa.test/mcp",
       "direct"},
      {"ALL_PROXY serves both",
       {{"ALL_PROXY", "socks5://socks.corp:1080"}},
       "https://api.vexa.film/mcp",
       "socks5://socks.corp:1080 from ALL_PROXY"},
      {"ALL_PROXY serves http:// too",
       {{"ALL_PROXY", "proxy.corp:3128"}},
       "http://api.vexa.test/mcp",
       "http://proxy.corp:3128 from ALL_PROXY"},
      {"the scheme's own comes before ALL_PROXY",
       {{"ALL_PROXY", "all.corp:1"}, {"HTTPS_PROXY", "https.corp:2"}},
       "https://api.vexa.film/mcp",
       "http://https.corp:2 from HTTPS_PROXY"},
      {"a blank value is no setting",
       {{"HTTPS_PROXY", "  "}, {"ALL_PROXY", "all.corp:1"}},
       "https://api.vexa.film/mcp",
       "http://all.corp:1 from ALL_PROXY"},
      {"credentials stay in the address, as written",
       {{"HTTPS_PROXY", "http://ann:s%40cret@proxy.corp:3128"}},
       "https://api.vexa.film/mcp",
       "http://ann:s%40cret@proxy.corp:3128 from HTTPS_PROXY"},
      {"no port: libcurl's 1080",
       {{"HTTPS_PROXY", "proxy.corp"}},
       "https://api.vexa.film/mcp",
       "http://proxy.corp:1080 from HTTPS_PROXY"},
      {"an https:// proxy without a port: 443",
       {{"HTTPS_PROXY", "https://proxy.corp"}},
       "https://api.vexa.film/mcp",
       "https://proxy.corp:443 from HTTPS_PROXY"},
      {"an IPv6 proxy",
       {{"HTTPS_PROXY", "http://[fd00::8]:3128"}},
       "https://api.vexa.film/mcp",
       "http://[fd00::8]:3128 from HTTPS_PROXY"},
      {"loopback by name goes direct",
       {{"HTTPS_PROXY", "proxy.corp:3128"}},
       "https://localhost:8443/mcp",
       "direct"},
      {"loopback by address goes direct",
       {{"ALL_PROXY", "proxy.corp:3128"}},
       "http://127.0.0.1:3080/mcp",
       "direct"},
      {"IPv6 loopback goes direct",
       {{"HTTPS_PROXY", "proxy.corp:3128"}},
       "https://[::1]:8443/mcp",
       "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env(kProxyVariables);
    for (const auto& [name, value] : c.env) env.Set(name, value);
    EXPECT_EQ(choice(c.url), c.want);
  }
}

// Where names are case-sensitive (not on Windows, where the two spellings are
// one variable), the lower-case one is read first, as libcurl reads them, and
// the message names the one that was used.
TEST(ProxyForTest, LowerCaseNamesComeFirst) {
  struct Case {
    const char* lower;
    const char* upper;
    const char* url;
  } cases[] = {
      {"https_proxy", "HTTPS_PROXY", "https://api.vexa.film/mcp"},
      {"http_proxy", "HTTP_PROXY", "http://api.vexa.test/mcp"},
      {"all_proxy", "ALL_PROXY", "https://api.vexa.film/mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower);
    testing::EnvGuard env(kProxyVariables);
    env.Set(c.lower, "lower.corp:1");
    EXPECT_EQ(choice(c.url), std::string("http://lower.corp:1 from ") + c.lower);
    env.Set(c.upper, "upper.corp:2");
    EXPECT_EQ(choice(c.url), std::string("http://lower.corp:1 from ") + c.lower);
    env.Set(c.upper, "lower.corp:1");
    EXPECT_EQ(choice(c.url), std::string("http://lower.corp:1 from ") + c.upper);
  }
  testing::EnvGuard env(kProxyVariables);
  env.Set("HTTPS_PROXY", "proxy.corp:3128");
  env.Set("no_proxy", "vexa.film");
  env.Set("NO_PROXY", "other.example");
  EXPECT_EQ(choice("https://api.vexa.film/mcp"), "direct");
}

TEST(ProxyForTest, NoProxyListsTheHostsThatGoDirect) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool direct;
  } cases[] = {
      {"*", "https://api.vexa.film/mcp", true},
      {"vexa.film", "https://api.vexa.film/mcp", true},
      {"vexa.film", "https://vexa.film/mcp", true},
      {".vexa.film", "https://api.vexa.film/mcp", true},
      {"*.vexa.film", "https://api.vexa.film/mcp", true},
      {"API.VEXA.FILM", "https://api.vexa.film/mcp", true},
      {"vexa.film", "https://api.vexa.film./mcp", true},
      {"exa.film", "https://api.vexa.film/mcp", false},
      {"api.vexa.film.evil", "https://api.vexa.film/mcp", false},
      {"intranet, vexa.film other", "https://api.vexa.film/mcp", true},
      {"intranet,other.example", "https://api.vexa.film/mcp", false},
      {"api.vexa.film:443", "https://api.vexa.film/mcp", true},
      {"api.vexa.film:8443", "https://api.vexa.film/mcp", false},
      {"api.vexa.film:8443", "https://api.vexa.film:8443/mcp", true},
      {"10.1.2.3", "https://10.1.2.3/mcp", true},
      {"10.1.2.3", "https://10.1.2.4/mcp", false},
      {"10.0.0.0/8", "https://10.20.30.40/mcp", true},
      {"10.0.0.0/8", "https://11.0.0.1/mcp", false},
      {"192.168.4.0/22", "https://192.168.7.255/mcp", true},
      {"192.168.4.0/22", "https://192.168.8.1/mcp", false},
      {"10.0.0.0/8", "https://ten.corp/mcp", false},  // names are not resolved to match
      {"fd00::/8", "https://[fd12::1]/mcp", true},
      {"[fd12::1]", "https://[fd12::1]/mcp", true},
      {"fd12::1", "https://[fd12::2]/mcp", false},
      {"[fd12::1]:8443", "https://[fd12::1]:8443/mcp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.url);
    testing::EnvGuard env(kProxyVariables);
    env.Set("HTTPS_PROXY", "proxy.corp:3128");
    env.Set("NO_PROXY", c.no_proxy);
    EXPECT_EQ(choice(c.url), c.direct ? "direct" : "http://proxy.corp:3128 from HTTPS_PROXY");
  }
}

// A setting that cannot be used is reported with the variable it came from,
// and never with the password it holds.
TEST(ProxyForTest, AnUnusableSettingIsAnErrorThatNamesIt) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"ftp://proxy.corp:21",
       "the proxy address in HTTPS_PROXY (ftp://proxy.corp:21) is not one vexa-mcp can use: it "
       "must start with "
       "http://, https:// or socks5://"},
      {"http://ann:SECRET@proxy.corp:99999",
       "the proxy address in HTTPS_PROXY (http://proxy.corp:99999) is not one vexa-mcp can use: "
       "the port must be "
       "a number from 1 to 65535"},
      {"http://ann:SECRET@bad host:3128",
       "the proxy address in HTTPS_PROXY (http://bad host:3128) is not one vexa-mcp can use: the "
       "host name holds "
       "characters a name cannot"},
      {"http://:3128",
       "the proxy address in HTTPS_PROXY (http://:3128) is not one vexa-mcp can use: it names no "
       "host"},
      {"http://[fd00::8",
       "the proxy address in HTTPS_PROXY (http://[fd00::8) is not one vexa-mcp can use: the IPv6 "
       "address in brackets is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::EnvGuard env(kProxyVariables);
    env.Set("HTTPS_PROXY", c.value);
    EXPECT_EQ(choice("https://api.vexa.film/mcp"), std::string("error: ") + c.want);
  }
}

TEST(ProxyForTest, ShownMasksThePassword) {
  auto with_password =
      internal::ParseProxy("http://ann:s%40cret@proxy.corp:3128", "HTTPS_PROXY", 1080);
  ASSERT_TRUE(with_password);
  EXPECT_EQ(with_password->Shown(), "http://ann:****@proxy.corp:3128");
  EXPECT_EQ(with_password->Address(), "proxy.corp:3128");
  EXPECT_TRUE(with_password->HasCredentials());
  auto user_only = internal::ParseProxy("ann@proxy.corp:3128", "HTTPS_PROXY", 1080);
  ASSERT_TRUE(user_only);
  EXPECT_EQ(user_only->Shown(), "http://ann@proxy.corp:3128");
  auto none = internal::ParseProxy("proxy.corp:3128", "HTTPS_PROXY", 1080);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Shown(), "http://proxy.corp:3128");
  EXPECT_FALSE(none->HasCredentials());
}

// The Windows settings' own forms: one proxy for all schemes or one per
// scheme, a bypass list with wildcards and <local>, and a configuration
// script whose choice comes before the manual proxy.
TEST(ProxyForTest, TheSystemSettingsInTheirOwnForms) {
  auto manual = [](std::string proxy, std::string bypass = "") {
    platform::SystemProxySettings s;
    s.Origin = "the Windows proxy settings";
    s.Proxy = std::move(proxy);
    s.Bypass = std::move(bypass);
    return s;
  };
  auto scripted = [&](std::optional<std::string> choice, std::string proxy = "") {
    platform::SystemProxySettings s = manual(std::move(proxy));
    s.Script = "http://wpad.corp/proxy.pac";
    s.ScriptChoice = std::move(choice);
    return s;
  };
  struct Case {
    const char* name;
    platform::SystemProxySettings settings;
    const char* scheme;
    const char* host;
    int port;
    const char* want;
  } cases[] = {
      {"one proxy", manual("proxy.corp:8080"), "https", "api.vexa.film", 443,
       "http://proxy.corp:8080 from the Windows proxy settings"},
      {"no port: Windows' 80", manual("proxy.corp"), "https", "api.vexa.film", 443,
       "http://proxy.corp:80 from the Windows proxy settings"},
      {"per scheme, https", manual("http=web.corp:80;https=tls.corp:8443"), "https",
       "api.vexa.film", 443, "http://tls.corp:8443 from the Windows proxy settings"},
      {"per scheme, http", manual("http=web.corp:80;https=tls.corp:8443"), "http", "api.vexa.test",
       80, "http://web.corp:80 from the Windows proxy settings"},
      {"per scheme, none for https", manual("http=web.corp:80"), "https", "api.vexa.film", 443,
       "direct"},
      {"bypassed by wildcard", manual("proxy.corp:8080", "<local>;*.vexa.film"), "https",
       "api.vexa.film", 443, "direct"},
      {"bypassed by address pattern", manual("proxy.corp:8080", "10.*"), "https", "10.1.2.3", 443,
       "direct"},
      {"<local> is names without a dot", manual("proxy.corp:8080", "<local>"), "https", "intranet",
       443, "direct"},
      {"<local> is not a domain", manual("proxy.corp:8080", "<local>"), "https", "api.vexa.film",
       443, "http://proxy.corp:8080 from the Windows proxy settings"},
      {"the script's first choice", scripted("pac.corp:3128; other.corp:1", "proxy.corp:8080"),
       "https", "api.vexa.film", 443,
       "http://pac.corp:3128 from the automatic configuration script http://wpad.corp/proxy.pac of "
       "the Windows "
       "proxy settings"},
      {"the script says direct", scripted("", "proxy.corp:8080"), "https", "api.vexa.film", 443,
       "direct"},
      {"the script says DIRECT first", scripted("DIRECT; pac.corp:3128"), "https", "api.vexa.film",
       443, "direct"},
      {"the script's choice spelt as the script writes it", scripted("PROXY pac.corp:3128"),
       "https", "api.vexa.film", 443,
       "http://pac.corp:3128 from the automatic configuration script http://wpad.corp/proxy.pac of "
       "the Windows "
       "proxy settings"},
      {"a script that could not run leaves the manual proxy",
       scripted(std::nullopt, "proxy.corp:8080"), "https", "api.vexa.film", 443,
       "http://proxy.corp:8080 from the Windows proxy settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = internal::FromSystemSettings(c.settings, c.scheme, c.host, c.port);
    ASSERT_TRUE(chosen) << chosen.error().Message();
    EXPECT_EQ(*chosen ? (*chosen)->URL() + " from " + (*chosen)->Source : "direct", c.want);
  }
}

// Requests go where the environment says, through a real proxy, to a backend
// named by a host name that only the proxy resolves (to 127.0.0.1).
TEST(ThroughAProxyTest, RequestsGoThroughTheProxyTheEnvironmentNames) {
  using testing::ConnectProxy;
  testing::FakeBackend backend;
  testing::ScratchDir dir;
  auto ca = testing::TestCA::New();
  ASSERT_TRUE(ca) << ca.error().Message();
  ASSERT_TRUE(testing::WritePEM(ca->CertPEM(), dir.Path() / "ca.pem"));
  auto leaf = ca->Issue(testing::LeafOptions{{"backend.vexa.test", "localhost"}, {}});
  ASSERT_TRUE(leaf) << leaf.error().Message();
  testing::TLSFront front(*leaf, backend.Port());
  ASSERT_GT(front.Port(), 0);
  const std::string tls_at = "backend.vexa.test:" + std::to_string(front.Port());
  const std::string plain_at = "backend.vexa.test:" + std::to_string(backend.Port());
  ConnectProxy open_proxy;
  ConnectProxy asking(ConnectProxy::Mode::kAskCredentials, "ann:s@cret");

  struct Case {
    const char* name;
    const char* variable;
    ConnectProxy* proxy;
    std::string userinfo;
    std::string url;
    std::vector<ConnectProxy::Seen> want_seen;
  } cases[] = {
      {"a tunnel from HTTPS_PROXY",
       "HTTPS_PROXY",
       &open_proxy,
       "",
       "https://" + tls_at + "/v1/playbook",
       {{"CONNECT", tls_at, ""}}},
      {"a tunnel from ALL_PROXY",
       "ALL_PROXY",
       &open_proxy,
       "",
       "https://" + tls_at + "/v1/playbook",
       {{"CONNECT", tls_at, ""}}},
      {"credentials from the address, decoded",
       "HTTPS_PROXY",
       &asking,
       "ann:s%40cret",
       "https://" + tls_at + "/v1/playbook",
       {{"CONNECT", tls_at, "Basic " + crypto::Base64Encode("ann:s@cret")}}},
      {"a forwarded request from HTTP_PROXY",
       "HTTP_PROXY",
       &open_proxy,
       "",
       "http://" + plain_at + "/v1/playbook",
       {{"GET", "http://" + plain_at + "/v1/playbook", ""}}},
      {"a forwarded request with credentials",
       "http_proxy",
       &asking,
       "ann:s%40cret",
       "http://" + plain_at + "/v1/playbook",
       {{"GET", "http://" + plain_at + "/v1/playbook",
         "Basic " + crypto::Base64Encode("ann:s@cret")}}},
      {"loopback goes direct", "HTTPS_PROXY", &open_proxy, "", front.URL() + "/v1/playbook", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvGuard env(kProxyVariables);
    env.Set("SSL_CERT_FILE", (dir.Path() / "ca.pem").string());
    env.Set(c.variable, c.proxy->URL(c.userinfo));
    const size_t seen_before = c.proxy->Requests().size();
    // A pool of its own: each case makes its own way to the backend, where the
    // process's pool would reuse the tunnel an earlier case made.
    Client client(std::chrono::seconds(30), std::make_shared<Pool>());
    Request request;
    request.URL = c.url;
    request.Headers = {{"x-api-key", testing::FakeBackend::kTestAPIKey}};
    auto reply = client.Do(Context::Background(), request);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->Status, 200);
    auto seen = c.proxy->Requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(seen_before));
    ASSERT_EQ(seen.size(), c.want_seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].Method, c.want_seen[i].Method);
      EXPECT_EQ(seen[i].Target, c.want_seen[i].Target);
      EXPECT_EQ(seen[i].ProxyAuthorization, c.want_seen[i].ProxyAuthorization);
    }
  }
}

}  // namespace
}  // namespace vexa::http
