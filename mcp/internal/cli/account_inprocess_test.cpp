// The account commands run in this process through the command table, against
// the fake backend, with their streams captured.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "mcp/internal/cli/cli.h"
#include "mcp/internal/cli/logout.h"
#include "mcp/internal/cli/status.h"
#include "shared/auth/credentials.h"
#include "testing/env_guard.h"
#include "testing/fake_backend.h"
#include "testing/scratch_dir.h"

namespace vexa::mcp::cli {
namespace {

using vexa::testing::FakeBackend;
namespace fs = std::filesystem;

// Streams over strings: `input` is what the user types.
struct CapturedStreams {
  std::string input, out, err;
  size_t read_pos = 0;

  Streams streams() {
    Streams s;
    s.out = [this](std::string_view text) { out += text; };
    s.err = [this](std::string_view text) { err += text; };
    s.read = [this](char* buf, size_t size) -> Result<size_t> {
      size_t n = std::min(size, input.size() - read_pos);
      std::memcpy(buf, input.data() + read_pos, n);
      read_pos += n;
      return n;
    };
    s.read_until_done = [read = s.read](const Context&, char* buf, size_t size) {
      return read(buf, size);
    };
    s.input_is_terminal = [] { return false; };
    return s;
  }
};

class AccountInProcessTest : public ::testing::Test {
 protected:
  AccountInProcessTest()
      : env_({"VEXA_MODE", "VEXA_API_URL", "VEXA_APP_URL", "VEXA_API_KEY", "VEXA_CONFIG_DIR",
              "VEXA_LOG_LEVEL", "BROWSER"}) {
    env_.Set("VEXA_API_URL", backend_.URL());
    env_.Set("VEXA_CONFIG_DIR", (home_.path() / ".vexa").string());
    // No stty, browser opener or assistant host to find.
    env_.Set("PATH", (home_.path() / "empty").string());
  }

  config::Config Load() {
    auto cfg = config::Load();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : config::Config{};
  }

  std::string Header(const config::Config& cfg) const {
    return "Mode:         production\nBackend:      " + backend_.URL() +
           "\nApp:          " + backend_.URL() + "\nConfig dir:   " + cfg.ConfigDir + "\n";
  }

  FakeBackend backend_;
  vexa::testing::ScratchDir home_;
  vexa::testing::EnvGuard env_;
  CapturedStreams io_;
};

TEST_F(AccountInProcessTest, StatusSaysWhetherTheBackendTakesTheKey) {
  backend_.SetTools({{"list_projects", "projects", R"({"type":"object"})", {}}});
  struct Case {
    const char* name;
    std::string key;  // empty: none in the environment
    bool ok;
    std::string out_tail, err_prefix;
  } cases[] = {
      {"signed out", "", false,
       "Credentials:  none\nAuth:         not authenticated \u2014 run `vexa-mcp login`\n", ""},
      {"accepted key", FakeBackend::kTestAPIKey, true,
       "Connectivity: checking\u2026\n\u2713 Connected. 1 tool(s) available from the backend.\n",
       ""},
      {"refused key", "vexa-wrong-key-0000000000", false, "Connectivity: checking\u2026\n",
       "\u2717 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key.empty()) {
      env_.Unset("VEXA_API_KEY");
    } else {
      env_.Set("VEXA_API_KEY", c.key);
    }
    io_ = {};
    auto cfg = Load();
    auto r = runStatus(Context::Background(), cfg, io_.streams());
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(IsSilent(r.error())) << r.error().message();
    }
    EXPECT_EQ(io_.out.rfind(Header(cfg), 0), 0u) << io_.out;
    EXPECT_TRUE(io_.out.ends_with(c.out_tail)) << io_.out;
    EXPECT_EQ(io_.err.substr(0, c.err_prefix.size()), c.err_prefix);
    if (c.err_prefix.empty()) {
      EXPECT_EQ(io_.err, "");
    }
  }
}

TEST_F(AccountInProcessTest, LogoutRemovesTheFileOnce) {
  auto cfg = Load();
  fs::create_directories(cfg.ConfigDir);
  std::ofstream(cfg.CredentialsPath) << R"({"method":"api_key","apiKey":"k"})"
                                     << "\n";

  auto first = runLogout(cfg, io_.streams());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(io_.out, "\u2713 Removed " + cfg.CredentialsPath + "\n");
  EXPECT_FALSE(fs::exists(cfg.CredentialsPath));

  io_ = {};
  auto second = runLogout(cfg, io_.streams());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(io_.out, "No stored credentials to remove.\n");
  EXPECT_EQ(io_.err, "");
}

// Through Main, as the command line runs it: the flag reaches the command,
// and the key typed is verified before anything is saved.
TEST_F(AccountInProcessTest, LoginWithAPIKeySavesOnlyAVerifiedKey) {
  auto cfg = Load();
  struct Case {
    const char* name;
    std::string typed;
    bool ok;
  } cases[] = {
      {"refused key", "vexa-wrong-key-0000000000\n", false},
      {"nothing typed", "", false},
      {"accepted key", std::string(FakeBackend::kTestAPIKey) + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io_ = {};
    io_.input = c.typed;
    auto r = Main(Context::Background(), {"login", "--api-key"}, io_.streams());
    ASSERT_EQ(r.has_value(), c.ok) << io_.err;
    EXPECT_EQ(io_.out.rfind("Authenticating with VEXA at " + backend_.URL(), 0), 0u) << io_.out;
    EXPECT_NE(io_.out.find("\nPaste your VEXA API key: "), std::string::npos) << io_.out;
    auto stored = auth::ReadCredentials(cfg);
    EXPECT_EQ(stored.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(IsSilent(r.error())) << r.error().message();
      EXPECT_NE(io_.err, "");
      continue;
    }
    EXPECT_EQ(stored->Method, "api_key");
    EXPECT_EQ(stored->APIKey, FakeBackend::kTestAPIKey);
    EXPECT_NE(io_.out.find("\n\u2713 Logged in. Credentials saved to " + cfg.CredentialsPath),
              std::string::npos)
        << io_.out;
  }
}

}  // namespace
}  // namespace vexa::mcp::cli
