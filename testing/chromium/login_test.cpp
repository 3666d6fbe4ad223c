// `vexa-mcp login` with a real browser: headless Chromium, as $BROWSER, opens
// the authorize URL, follows the dashboard's redirect to the loopback callback
// and shows the result page, which it saves as a screenshot for people to look
// at. testing/chromium/run.sh runs these inside a loopback-only network
// namespace; run directly, they skip.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "shared/core/context.h"
#include "shared/platform/env.h"
#include "shared/platform/files.h"
#include "shared/platform/process.h"
#include "testing/cli_runner.h"
#include "testing/fake_backend.h"
#include "testing/scratch_dir.h"

namespace vexa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Colours of the page as drawn, upper-case as ImageMagick prints them.
struct scheme {
  const char* Name;
  bool Dark;
  const char* Body;  // the page background around the card
  const char* Card;
};
constexpr scheme kLight{"light", false, "#F2F2F2", "#FFFFFF"};
constexpr scheme kDark{"dark", true, "#0E0F12", "#17181C"};

struct shot {
  CLIResult Login;
  fs::path PNG;
  std::map<std::string, long> Colours;  // "#RRGGBB" -> pixel count
  std::string Corner;                    // colour of the top-left pixel
};

class RealChromiumLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::GetEnv("VEXA_REAL_CHROMIUM_TEST")) GTEST_SKIP() << "run through testing/chromium/run.sh";
    auto runs = platform::GetEnv("VEXA_CHROMIUM_RUN_DIR");
    ASSERT_TRUE(runs) << "run.sh names the directory whose Chromium process groups it ends";
    runs_ = *runs;
    auto shots = platform::GetEnv("VEXA_SCREENSHOT_DIR");
    shots_ = shots ? fs::path(*shots) : runs_;
    fs::create_directories(shots_);
    auto convert = platform::LookPath("convert");
    ASSERT_TRUE(convert) << "ImageMagick's convert reads the screenshots";
    convert_ = *convert;
  }

  // One whole `vexa-mcp login` against `backend`, the browser being Chromium;
  // returns once Chromium has written its screenshot and ended.
  shot Login(FakeBackend& backend, CLIRunner& cli, const std::string& name, const scheme& scheme) {
    shot shot;
    shot.PNG = shots_ / (name + "-" + scheme.Name + ".png");
    fs::remove(shot.PNG);
    fs::path state = runs_ / (name + "-" + scheme.Name);
    fs::create_directories(state);

    // Nothing but Chromium and the system tools: no `claude` to register with.
    cli.SetEnv("PATH", "/usr/bin:/bin");
    cli.SetEnv("VEXA_API_URL", backend.URL());
    cli.SetEnv("BROWSER", (fs::path(VEXA_SOURCE_DIR) / "testing/chromium/browser.sh").string());
    cli.SetEnv("VEXA_CHROMIUM_STATE", state.string());
    // Chromium's own stray temporary files stay where run.sh removes them.
    cli.SetEnv("TMPDIR", state.string());
    cli.SetEnv("VEXA_CHROMIUM_SHOT", shot.PNG.string());
    cli.SetEnv("VEXA_CHROMIUM_DARK", scheme.Dark ? "1" : "0");
    shot.Login = cli.Run({"login"}, "", 90s);

    // Chromium may still be drawing the page the login already finished with.
    auto done = state / "done";
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !fs::exists(done) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
    }
    auto log = platform::ReadFile(state / "chromium.log");
    auto status = platform::ReadFile(done);
    EXPECT_TRUE(status) << "Chromium did not finish; its log:\n" << log.value_or("");
    if (status) {
      EXPECT_EQ(*status, "0\n") << log.value_or("");
    }
    EXPECT_TRUE(fs::exists(shot.PNG)) << log.value_or("");
    if (fs::exists(shot.PNG)) {
      Read(shot);
    }
    return shot;
  }

  void Read(shot& shot) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    platform::ProcessOptions opts;
    opts.Argv = {convert_.string(), shot.PNG.string(), "-alpha", "off", "-format", "%c", "histogram:info:-"};
    opts.In = platform::Stdio::kNull;
    opts.Out = platform::Stdio::kPipe;
    opts.Err = platform::Stdio::kPipe;
    auto hist = platform::RunProcess(ctx, opts);
    opts.Argv = {convert_.string(), shot.PNG.string(), "-alpha", "off", "-crop", "1x1+2+2", "+repage",
                 "-format", "%[hex:p{0,0}]", "info:-"};
    auto corner = platform::RunProcess(ctx, opts);
    cancel();
    ASSERT_TRUE(hist && corner);
    ASSERT_EQ(hist->ExitCode, 0) << hist->Err;
    ASSERT_EQ(corner->ExitCode, 0) << corner->Err;
    // "   2430: (34,197,94) #22C55E srgb(34,197,94)"
    static const std::regex line(R"(^\s*(\d+):.*?(#[0-9A-F]{6})\b)");
    std::istringstream in(hist->Out);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) shot.Colours[m[2]] += std::stol(m[1]);
    }
    shot.Corner = fmt::format("#{}", corner->Out.substr(0, 6));
  }

  long Count(const shot& shot, const std::string& colour) const {
    auto it = shot.Colours.find(colour);
    return it == shot.Colours.end() ? 0 : it->second;
  }

  // What a person looking at the page must see: the scheme's background and
  // card, the badge in its colour, and the logo dark on light or inverted.
  void ExpectDrawn(const shot& shot, const scheme& scheme, const std::string& badge) {
    SCOPED_TRACE(shot.PNG.string());
    EXPECT_EQ(shot.Corner, scheme.Body);
    // The card is at most 400 wide and about 330 high; most of it is bare.
    EXPECT_GT(Count(shot, scheme.Card), 60000);
    // A 56-pixel disc less the icon's stroke.
    EXPECT_GT(Count(shot, badge), 1500);
    EXPECT_LT(Count(shot, badge), 56 * 56);
    // The logo's solid parts are pure black only when it is not inverted; no
    // text on either scheme is pure black.
    if (scheme.Dark) {
      EXPECT_EQ(Count(shot, "#000000"), 0);
    } else {
      EXPECT_GT(Count(shot, "#000000"), 200);
    }
  }

  fs::path runs_;
  fs::path shots_;
  fs::path convert_;
};

TEST_F(RealChromiumLoginTest, ApprovesAndSavesCredentials) {
  FakeBackend backend;
  CLIRunner cli;
  shot shot = Login(backend, cli, "approved", kLight);

  ASSERT_EQ(shot.Login.ExitCode, 0) << shot.Login.Out << shot.Login.Err;
  EXPECT_THAT(shot.Login.Out, HasSubstr("\n\u2713 Approved. You're connected. Credentials saved to "));
  EXPECT_THAT(shot.Login.Out, HasSubstr("  Signed in as director@example.com.\n"));
  // It was Chromium, not some other client, that came to the authorize page.
  auto visits = backend.RequestsTo("/oauth/cli/authorize");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_THAT(visits[0].Header("user-agent"), HasSubstr("Chrome/"));
  EXPECT_EQ(backend.ExchangeCount(), 1);

  auto text = platform::ReadFile(cli.ConfigDir() / "credentials.json");
  ASSERT_TRUE(text);
  auto saved = nlohmann::json::parse(*text, nullptr, false);
  EXPECT_EQ(saved.value("method", ""), "oauth");
  EXPECT_EQ(saved.value("apiUrl", ""), backend.URL());
  EXPECT_EQ(saved.value("account", ""), "director@example.com");
  EXPECT_FALSE(saved.value("accessToken", "").empty());

  ExpectDrawn(shot, kLight, "#22C55E");
}

TEST_F(RealChromiumLoginTest, ResultPagesInBothSchemes) {
  struct Case {
    const char* name;
    AuthorizeOutcome outcome;
    int exit_code;
    const char* err;
    const char* badge;
  };
  const Case cases[] = {
      {"approved", AuthorizeOutcome::kApprove, 0, "", "#22C55E"},
      {"declined", AuthorizeOutcome::kDeny, 1,
       "Login was declined in the browser. Run `vexa-mcp login` to try again.\n", "#8A8D93"},
      {"failed", AuthorizeOutcome::kNoCode, 1,
       "VEXA did not return an authorization code. Run `vexa-mcp login` to try again.\n", "#E5484D"},
  };
  for (const auto& c : cases) {
    for (const scheme& scheme : {kLight, kDark}) {
      // The light approval is the previous test's.
      if (c.outcome == AuthorizeOutcome::kApprove && !scheme.Dark) continue;
      SCOPED_TRACE(std::string(c.name) + " " + scheme.Name);
      FakeBackend backend;
      backend.SetAuthorize(c.outcome);
      CLIRunner cli;
      shot shot = Login(backend, cli, c.name, scheme);
      EXPECT_EQ(shot.Login.ExitCode, c.exit_code) << shot.Login.Out << shot.Login.Err;
      EXPECT_THAT(shot.Login.Err, HasSubstr(c.err));
      EXPECT_EQ(backend.ExchangeCount(), c.exit_code == 0 ? 1 : 0);
      if (!shot.Colours.empty()) ExpectDrawn(shot, scheme, c.badge);
    }
  }
}

}  // namespace
}  // namespace vexa::testing
