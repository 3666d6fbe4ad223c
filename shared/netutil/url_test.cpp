#include "shared/netutil/url.h"

#include <gtest/gtest.h>

namespace vexa::netutil {
namespace {

TEST(ParseURL, SplitsHostPortAndScheme) {
  struct Case {
    std::string in, scheme, host, hostname, port;
  } cases[] = {
      {"https://api.vexa.film", "https", "api.vexa.film", "api.vexa.film", ""},
      {"HTTP://LOCALHOST:3080/x?y=1", "http", "LOCALHOST:3080", "LOCALHOST", "3080"},
      {"http://[::1]:8080", "http", "[::1]:8080", "::1", "8080"},
      {"https://user:pw@host.example:443/p", "https", "host.example:443", "host.example", "443"},
      {"localhost:3080", "localhost", "", "", ""},
      {"https://", "https", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(ParseURL, RejectsMalformed) {
  for (std::string bad : {"http://exa mple.com", "http://host:80x", "http://[::1", "http://x/%zz", "ht\ntp://x",
                          ":foo"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseURL(bad).has_value());
  }
}

TEST(RedactURL, DropsUserInformationOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:secret@host.example/p?q=1#f", "https://host.example/p?q=1#f"},
      {"https://user@host.example", "https://host.example"},
      {"http://a:b@c@[::1]:8080/x", "http://[::1]:8080/x"},  // the last "@" ends it
      {"//user:pw@host/x", "//host/x"},
      {"https://host.example/p@q?r=s@t",
       "https://host.example/p@q?r=s@t"},  // "@" past the authority
      {"https://host.example", "https://host.example"},
      {"mailto:ann@example.com", "mailto:ann@example.com"},  // no authority
      {"not a url @ all", "not a url @ all"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

TEST(IsLoopbackHost, LoopbackNamesAndAddresses) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"localhost", true},      {"LocalHost", true},       {"127.0.0.1", true},  {"127.0.0.2", true},
      {"127.255.255.254", true}, {"::1", true},            {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true}, {"192.168.1.5", false},  {"10.0.0.1", false},  {"::", false},
      {"myhost.localhost", false}, {"localhost.evil.com", false}, {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"0127.0.0.1", false},   {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

TEST(Form, EncodesSortedAndEscaped) {
  EXPECT_EQ(EncodeForm({{"redirect_uri", "http://127.0.0.1:5/callback"}, {"code", "a b&c"}, {"client_id", "vexa-mcp"}}),
            "client_id=vexa-mcp&code=a+b%26c&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  EXPECT_EQ(QueryValue("state=x%2By&code=abc&state=second", "state"), "x+y");
  EXPECT_EQ(QueryValue("code=a+b", "code"), "a b");
  EXPECT_EQ(QueryValue("code=abc", "state"), "");
}

}  // namespace
}  // namespace vexa::netutil
