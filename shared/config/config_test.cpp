#include "shared/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "shared/auth/errors.h"
#include "testing/env_guard.h"
#include "testing/scratch_dir.h"

namespace vexa::config {
namespace {

// The VEXA_ variables that Load reads, handed to the guard for every test.
const std::initializer_list<std::string> kVars = {"VEXA_MODE", "VEXA_API_URL", "VEXA_APP_URL",
                                                  "VEXA_CONFIG_DIR", "VEXA_API_KEY"};

class ConfigTest : public ::testing::Test {
 protected:
  // The home directory is $HOME on POSIX and %USERPROFILE% on Windows.
  ConfigTest() : env_(kVars) {
    env_.Set("HOME", home_.Path().string());
    env_.Set("USERPROFILE", home_.Path().string());
  }
  testing::ScratchDir home_;
  testing::EnvGuard env_;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
  auto cfg = Load("vexa-mcp/0.1.0");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Mode, "production");
  EXPECT_EQ(cfg->APIURL, kProductionAPIURL);
  EXPECT_EQ(cfg->AppURL, kProductionAppURL);
  EXPECT_EQ(std::string(kProductionAPIURL).rfind("https://api.", 0), 0u);
  EXPECT_EQ(std::string(kProductionAppURL).rfind("https://app.", 0), 0u);
  EXPECT_EQ(cfg->ConfigDir, (home_.Path() / ".vexa").string());
  EXPECT_EQ(cfg->CredentialsPath, (home_.Path() / ".vexa" / "credentials.json").string());
  EXPECT_EQ(cfg->EnvAPIKey, "");
  EXPECT_EQ(cfg->UserAgent, "vexa-mcp/0.1.0");
  EXPECT_EQ(cfg->Describe(), "production");
  EXPECT_EQ(cfg->TokenURL(), std::string(kProductionAPIURL) + "/oauth/cli/token");
  EXPECT_EQ(cfg->AuthorizeURL(), std::string(kProductionAppURL) + "/oauth/cli/authorize");
  EXPECT_EQ(cfg->APIKeysPageURL(), std::string(kProductionAppURL) + "/settings/api-keys");
}

TEST_F(ConfigTest, ModeIsTrimmedAndCaseInsensitive) {
  env_.Set("VEXA_MODE", "  Production \t");
  auto cfg = Load("ua");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Mode, "production");

  env_.Set("VEXA_MODE", " Staging ");
  cfg = Load("ua");
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), R"(Unknown VEXA_MODE "Staging". Valid modes: production.)");
}

TEST_F(ConfigTest, UrlsAndDerivedDashboard) {
  struct Case {
    std::string api, app, want_api, want_app;
  } cases[] = {
      {"http://localhost:3080///", "", "http://localhost:3080", "http://localhost:3000"},
      {"https://api.example.test/", "", "https://api.example.test", "https://app.example.test"},
      {"https://backend.example.test", "", "https://backend.example.test", "https://backend.example.test"},
      {"http://127.0.0.2:9", "https://dash.example.test//", "http://127.0.0.2:9", "https://dash.example.test"},
      {"HTTP://[::1]:8080", "", "HTTP://[::1]:8080", "HTTP://[::1]:8080"},
      {"http://LOCALHOST:1", "", "http://LOCALHOST:1", "http://LOCALHOST:1"},
      {"  ", "", kProductionAPIURL, kProductionAppURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " | " + c.app);
    env_.Set("VEXA_API_URL", c.api);
    if (c.app.empty()) {
      env_.Unset("VEXA_APP_URL");
    } else {
      env_.Set("VEXA_APP_URL", c.app);
    }
    auto cfg = Load("ua");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->APIURL, c.want_api);
    EXPECT_EQ(cfg->AppURL, c.want_app);
  }
}

TEST_F(ConfigTest, UrlRefusals) {
  struct Case {
    std::string api, app, want;
  } cases[] = {
      {"http://192.168.1.5:3080", "",
       "VEXA_API_URL: refusing to use http://192.168.1.5:3080 \u2014 VEXA credentials must not be sent in "
       "cleartext.\nUse https://, or a loopback address (localhost / 127.0.0.1) for local development"},
      {"localhost:3080", "",
       "VEXA_API_URL: \"localhost:3080\" is not a valid URL. Use https://host or, for local development, "
       "http://localhost:PORT"},
      {"https://", "",
       "VEXA_API_URL: \"https:\" is not a valid URL. Use https://host or, for local development, "
       "http://localhost:PORT"},
      {"ftp://files.example.test", "",
       "VEXA_API_URL: \"ftp://files.example.test\" must use https:// (or http:// to a loopback address for local "
       "development)"},
      {"ftp://a.test", "ftp://b.test",
       "VEXA_API_URL: \"ftp://a.test\" must use https:// (or http:// to a loopback address for local development)"},
      {"https://api.example.test", "http://myhost.localhost",
       "VEXA_APP_URL: refusing to use http://myhost.localhost \u2014 VEXA credentials must not be sent in "
       "cleartext.\nUse https://, or a loopback address (localhost / 127.0.0.1) for local development"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " | " + c.app);
    env_.Set("VEXA_API_URL", c.api);
    if (c.app.empty()) {
      env_.Unset("VEXA_APP_URL");
    } else {
      env_.Set("VEXA_APP_URL", c.app);
    }
    auto cfg = Load("ua");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Message(), c.want);
    ASSERT_NE(cfg.error().Cause(), nullptr);  // the check's own error stays reachable
    EXPECT_EQ(cfg.error().Cause()->Message(), c.want.substr(c.want.find(": ") + 2));
  }
}

TEST_F(ConfigTest, ConfigDirExpansion) {
  auto cwd = std::filesystem::current_path();
  struct Case {
    std::string in;
    std::filesystem::path want;
  } cases[] = {
      {"~", home_.Path()},
      {"~/creds", home_.Path() / "creds"},
      {"~creds", cwd / "~creds"},
      {"rel/dir", cwd / "rel/dir"},
      {"/abs/dir", "/abs/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    env_.Set("VEXA_CONFIG_DIR", c.in);
    auto cfg = Load("ua");
    ASSERT_TRUE(cfg.has_value());
    // absolute() also puts the path in the OS's own form (a drive and
    // backslashes on Windows) and leaves an absolute POSIX path as it is.
    auto want = std::filesystem::absolute(c.want).make_preferred();
    EXPECT_EQ(cfg->ConfigDir, want.string());
    EXPECT_EQ(cfg->CredentialsPath, (want / "credentials.json").string());
  }
  env_.Unset("HOME");
  env_.Unset("USERPROFILE");
  EXPECT_EQ(expandHome("~/x"), "~/x");
}

TEST_F(ConfigTest, ApiKeyTrimmedAndBlankIsUnset) {
  env_.Set("VEXA_API_KEY", "  sk-123 \n");
  // The temporary Result lives until the end of the full expression, so its field can be compared
  // here without a named variable.
  EXPECT_EQ(Load("ua")->EnvAPIKey, "sk-123");
  env_.Set("VEXA_API_KEY", " \t ");
  EXPECT_EQ(Load("ua")->EnvAPIKey, "");
}

}  // namespace
}  // namespace vexa::config
