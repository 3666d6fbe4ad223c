#include "shared/auth/provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "shared/auth/errors.h"
#include "shared/core/strings.h"
#include "shared/platform/files.h"
#include "testing/scratch_dir.h"

namespace vexa::auth {
namespace {

using vexa::config::Config;
using vexa::testing::ScratchDir;

constexpr const char* kAPIURL = "https://api.example.test";

Config testConfig(const ScratchDir& dir) {
  Config cfg;
  cfg.Mode = "production";
  cfg.APIURL = kAPIURL;
  cfg.AppURL = "https://app.example.test";
  cfg.ConfigDir = dir.Path().string();
  cfg.CredentialsPath = (dir.Path() / "credentials.json").string();
  cfg.UserAgent = "vexa-mcp/0.1.0";
  return cfg;
}

TEST(Mask, ShowsOnlyTheEndsOfLongSecrets) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "****"},
      {"abc", "****"},
      {"12345678", "****"},
      {"123456789", "1234…6789"},
      {"sk-live-0123456789abcdef", "sk-l…cdef"},
  };
  for (const auto& [secret, want] : cases) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(mask(secret), want);
  }
}

TEST(Resolve, PicksCredentialsInOrder) {
  struct Case {
    const char* name;
    const char* env_key;
    const char* file;  // credentials.json content, nullptr for none
    const char* want_describe;  // nullptr when an error is expected; "$" stands for the file's path
    const Sentinel* want_err;
  };
  const Case cases[] = {
      {"env key, no file", "envkey-123456", nullptr, "api key envk…3456 (env VEXA_API_KEY)", nullptr},
      {"env key beats malformed file", "envkey-123456", "{oops", "api key envk…3456 (env VEXA_API_KEY)", nullptr},
      {"env key beats another backend's file", "envkey-123456",
       R"({"method":"api_key","apiKey":"filekey-123","apiUrl":"https://other.test"})",
       "api key envk…3456 (env VEXA_API_KEY)", nullptr},
      {"no file", "", nullptr, nullptr, &ErrNotAuthenticated},
      {"null file", "", "null", nullptr, &ErrNotAuthenticated},
      {"empty object", "", "{}", nullptr, &ErrNotAuthenticated},
      {"malformed file", "", "{oops", nullptr, &ErrNotAuthenticated},
      {"stored api key", "", R"({"method":"api_key","apiKey":"filekey-123","apiUrl":"https://api.example.test"})",
       "api key file…-123 ($)", nullptr},
      {"stored api key, empty", "", R"({"method":"api_key","apiKey":""})", nullptr, &ErrNotAuthenticated},
      {"unbound credentials fit any backend", "", R"({"method":"api_key","apiKey":"filekey-123"})",
       "api key file…-123 ($)", nullptr},
      {"oauth, only a refresh token", "", R"({"method":"oauth","refreshToken":"r"})", "oauth **** ($)", nullptr},
      {"oauth with account", "", R"({"method":"oauth","accessToken":"at-0123456789","account":"ann"})",
       "ann — oauth at-0…6789 ($)", nullptr},
      {"oauth, neither token", "", R"({"method":"oauth","apiKey":"k"})", nullptr, &ErrNotAuthenticated},
      {"unknown method", "", R"({"method":"basic","apiKey":"k","accessToken":"t"})", nullptr,
       &ErrNotAuthenticated},
      {"empty method", "", R"({"apiKey":"k"})", nullptr, &ErrNotAuthenticated},
      {"trailing slash is another backend", "",
       R"({"method":"api_key","apiKey":"k","apiUrl":"https://api.example.test/"})", nullptr, &ErrWrongBackend},
      {"case differs, another backend", "",
       R"({"method":"api_key","apiKey":"k","apiUrl":"https://API.example.test"})", nullptr, &ErrWrongBackend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto cfg = testConfig(dir);
    cfg.EnvAPIKey = c.env_key;
    if (c.file != nullptr) std::ofstream(cfg.CredentialsPath) << c.file;

    auto p = Resolve(cfg);
    if (c.want_err != nullptr) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().Is(*c.want_err)) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    std::string want = c.want_describe;
    if (auto at = want.find('$'); at != std::string::npos) want.replace(at, 1, cfg.CredentialsPath);
    EXPECT_EQ((*p)->Describe(), want);
  }
}

TEST(Resolve, WrongBackendExplainsBothURLs) {
  ScratchDir dir;
  auto cfg = testConfig(dir);
  // A password in the stored address stays out of the message.
  for (std::string stored : {"https://other.test", "https://ann:SECRET-pw@other.test"}) {
    SCOPED_TRACE(stored);
    std::ofstream(cfg.CredentialsPath)
        << R"({"method":"oauth","accessToken":"t","apiUrl":")" + stored + "\"}";
    auto p = Resolve(cfg);
    ASSERT_FALSE(p);
    EXPECT_EQ(
        p.error().Message(),
        std::string(ErrWrongBackend.Text()) +
            "\n\nThe stored credentials are for https://other.test, but you are in production mode "
            "(https://api.example.test).");
    EXPECT_TRUE(p.error().Is(ErrWrongBackend));
    EXPECT_FALSE(p.error().Is(ErrNotAuthenticated));
  }
}

// A long-running server resolves again when the file may have changed: it
// keeps its provider while the file holds what that provider sends (its own
// saved refresh included), gets a new one for other credentials, and the
// reason when there are none. A key from the environment is never replaced.
TEST(ResolveAgain, KeepsReplacesOrWithdraws) {
  enum Want { kKeep, kNew, kNotAuthenticated, kWrongBackend };
  struct Case {
    const char* name;
    std::string env_key;
    std::string before;
    std::optional<std::string> after;  // nullopt: the file is removed
    Want want;
    std::string describe;  // of the new provider
  };
  const std::string key_a = R"({"method":"api_key","apiKey":"key-aaaa-1111"})";
  const std::string oauth_1 =
      R"({"method":"oauth","accessToken":"token-1111-aaaa","refreshToken":"rt"})";
  const Case cases[] = {
      {"the same key, written again", "", key_a, key_a, kKeep, ""},
      {"its own tokens, saved with a new time", "", oauth_1,
       R"({"method":"oauth","accessToken":"token-1111-aaaa","refreshToken":"rt","savedAt":"2030-01-01T00:00:00Z"})",
       kKeep, ""},
      {"another key", "", key_a, R"({"method":"api_key","apiKey":"key-bbbb-2222"})", kNew,
       "api key key-…2222"},
      {"tokens renewed elsewhere", "", oauth_1,
       R"({"method":"oauth","accessToken":"token-2222-bbbb","refreshToken":"rt2"})", kNew,
       "oauth toke…bbbb"},
      {"a key after tokens", "", oauth_1, key_a, kNew, "api key key-…1111"},
      {"signed out", "", key_a, std::nullopt, kNotAuthenticated, ""},
      {"another backend's", "", key_a,
       R"({"method":"api_key","apiKey":"k","apiUrl":"https://other.test"})", kWrongBackend, ""},
      {"environment key, file removed", "env-key-123456", key_a, std::nullopt, kKeep, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto cfg = testConfig(dir);
    cfg.EnvAPIKey = c.env_key;
    std::ofstream(cfg.CredentialsPath) << c.before;
    auto current = Resolve(cfg);
    ASSERT_TRUE(current);
    if (c.after) {
      ASSERT_TRUE(
          platform::WriteFileAtomic(PathFromUTF8(cfg.CredentialsPath), *c.after, ".t-", ".json"));
    } else {
      ASSERT_TRUE(ClearCredentials(cfg));
    }

    platform::FileStamp stamp;
    auto again = ResolveAgain(cfg, *current, &stamp);
    switch (c.want) {
      case kKeep:
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(again->get(), current->get());
        break;
      case kNew:
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_NE(again->get(), current->get());
        EXPECT_EQ((*again)->Describe(), c.describe + " (" + cfg.CredentialsPath + ")");
        break;
      case kNotAuthenticated:
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().Is(ErrNotAuthenticated));
        break;
      case kWrongBackend:
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().Is(ErrWrongBackend));
        break;
    }
    // The stamp is of the version read: nothing has changed since.
    if (c.env_key.empty()) {
      EXPECT_FALSE(CredentialsChanged(cfg, stamp));
    }
  }
}

TEST(ProviderFor, MakesTheNamedKindWithoutCheckingContent) {
  ScratchDir dir;
  auto cfg = testConfig(dir);

  auto oauth = ProviderFor("login", cfg, Credentials{"oauth", "", "", "", 0, "", "", ""});
  ASSERT_TRUE(oauth);
  EXPECT_EQ((*oauth)->Describe(), "oauth **** (login)");

  auto key = ProviderFor("login", cfg, Credentials{"api_key", "the-api-key", "", "", 0, "", "", ""});
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->Describe(), "api key the-…-key (login)");
  auto headers = (*key)->Headers();
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers, (HeaderMap{{"x-api-key", "the-api-key"}}));

  const std::pair<std::string, std::string> bad[] = {
      {"", R"(unknown credential method "")"},
      {"OAuth", R"(unknown credential method "OAuth")"},
      {"api\"key", R"(unknown credential method "api\"key")"},
  };
  for (const auto& [method, want] : bad) {
    SCOPED_TRACE(method);
    Credentials creds;
    creds.Method = method;
    creds.APIKey = "k";
    auto p = ProviderFor("login", cfg, creds);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), want);
  }
}

TEST(CurrentCredentials, APIKeyProviderGivesTheCallersRecord) {
  Credentials creds{"api_key", "k", "", "", 0, "u", "acct", ""};
  auto p = NewAPIKeyProvider("other-key", "login");
  EXPECT_EQ(CurrentCredentials(*p, creds), creds);
}

TEST(Providers, RefuseSecretsThatWouldBreakHeaderLines) {
  ScratchDir dir;
  auto cfg = testConfig(dir);
  const std::string secrets[] = {"key\r\nX-Injected: 1", "key\nrest", "tab\tkey", std::string("nul\0key", 7),
                                 "del\x7fkey"};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(::testing::PrintToString(secret));
    // A far-future expiry keeps the OAuth provider from trying to refresh.
    std::shared_ptr<Provider> providers[] = {
        NewAPIKeyProvider(secret, "env VEXA_API_KEY"),
        NewBearerProvider(cfg, Credentials{"oauth", "", secret, "", 4102444800, "", "", ""}, "login"),
    };
    for (const auto& p : providers) {
      auto h = p->Headers();
      ASSERT_FALSE(h);
      EXPECT_TRUE(h.error().Is(ErrNotAuthenticated));
      EXPECT_NE(h.error().Message().find("control characters"), std::string::npos) << h.error().Message();
      EXPECT_EQ(h.error().Message().find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vexa::auth
