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
struct capturedStreams {
  std::string Input, Out, Err;
  size_t ReadPos = 0;

  Streams Make() {
    Streams s;
    s.Out = [this](std::string_view text) { Out += text; };
    s.Err = [this](std::string_view text) { Err += text; };
    s.Read = [this](char* buf, size_t size) -> Result<size_t> {
      size_t n = std::min(size, Input.size() - ReadPos);
      std::memcpy(buf, Input.data() + ReadPos, n);
      ReadPos += n;
      return n;
    };
    s.ReadUntilDone = [read = s.Read](const Context&, char* buf, size_t size) {
      return read(buf, size);
    };
    s.InputIsTerminal = [] { return false; };
    return s;
  }
};

class AccountInProcessTest : public ::testing::Test {
 protected:
  AccountInProcessTest()
      : env_({"VEXA_MODE", "VEXA_API_URL", "VEXA_APP_URL", "VEXA_API_KEY", "VEXA_CONFIG_DIR",
              "VEXA_LOG_LEVEL", "BROWSER"}) {
    env_.Set("VEXA_API_URL", backend_.URL());
    env_.Set("VEXA_CONFIG_DIR", (home_.Path() / ".vexa").string());
    // No stty, browser opener or assistant host to find.
    env_.Set("PATH", (home_.Path() / "empty").string());
  }

  config::Config Load() {
    auto cfg = config::Load();
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : config::Config{};
  }

  std::string Header(const config::Config& cfg) const {
    return "Mode:         production\nBackend:      " + backend_.URL() +
           "\nApp:          " + backend_.URL() + "\nConfig dir:   " + cfg.ConfigDir + "\n";
  }

  FakeBackend backend_;
  vexa::testing::ScratchDir home_;
  vexa::testing::EnvGuard env_;
  capturedStreams io_;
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
    auto r = runStatus(Context::Background(), cfg, io_.Make());
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(IsSilent(r.error())) << r.error().Message();
    }
    EXPECT_EQ(io_.Out.rfind(Header(cfg), 0), 0u) << io_.Out;
    EXPECT_TRUE(io_.Out.ends_with(c.out_tail)) << io_.Out;
    EXPECT_EQ(io_.Err.substr(0, c.err_prefix.size()), c.err_prefix);
    if (c.err_prefix.empty()) {
      EXPECT_EQ(io_.Err, "");
    }
  }
}

TEST_F(AccountInProcessTest, LogoutRemovesTheFileOnce) {
  auto cfg = Load();
  fs::create_directories(cfg.ConfigDir);
  std::ofstream(cfg.CredentialsPath) << R"({"method":"api_key","apiKey":"k"})"
                                     << "\n";

  auto first = runLogout(cfg, io_.Make());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(io_.Out, "\u2713 Removed " + cfg.CredentialsPath + "\n");
  EXPECT_FALSE(fs::exists(cfg.CredentialsPath));

  io_ = {};
  auto second = runLogout(cfg, io_.Make());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(io_.Out, "No stored credentials to remove.\n");
  EXPECT_EQ(io_.Err, "");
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
    io_.Input = c.typed;
    auto r = Main(Context::Background(), {"login", "--api-key"}, io_.Make());
    ASSERT_EQ(r.has_value(), c.ok) << io_.Err;
    EXPECT_EQ(io_.Out.rfind("Authenticating with VEXA at " + backend_.URL(), 0), 0u) << io_.Out;
    EXPECT_NE(io_.Out.find("\nPaste your VEXA API key: "), std::string::npos) << io_.Out;
    auto stored = auth::ReadCredentials(cfg);
    EXPECT_EQ(stored.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(IsSilent(r.error())) << r.error().Message();
      EXPECT_NE(io_.Err, "");
      continue;
    }
    EXPECT_EQ(stored->Method, "api_key");
    EXPECT_EQ(stored->APIKey, FakeBackend::kTestAPIKey);
    EXPECT_NE(io_.Out.find("\n\u2713 Logged in. Credentials saved to " + cfg.CredentialsPath),
              std::string::npos)
        << io_.Out;
  }
}

}  // namespace
}  // namespace vexa::mcp::cli
