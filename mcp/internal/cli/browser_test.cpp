#include "mcp/internal/cli/browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/platform/browser.h"
#include "shared/platform/files.h"
#include "testing/env_guard.h"
#include "testing/scratch_dir.h"

namespace vexa::mcp::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BrowserCommandTest, ChoosesTheHandler) {
  const std::string url = "https://app.vexa.film/settings/api-keys?x=1&y=2";
  vexa::testing::EnvGuard env;
  env.Unset("BROWSER");
#if defined(__APPLE__)
  EXPECT_EQ(platform::BrowserCommand(url), (std::vector<std::string>{"open", url}));
#else
  EXPECT_EQ(platform::BrowserCommand(url), (std::vector<std::string>{"xdg-open", url}));
#endif
  env.Set("BROWSER", "firefox:chromium");
  EXPECT_EQ(platform::BrowserCommand(url), (std::vector<std::string>{"firefox", url}));
}

TEST(OpenBrowserTest, StartsTheHandlerWithoutWaitingForIt) {
  vexa::testing::ScratchDir dir;
  const fs::path go = dir.Path() / "go", seen = dir.Path() / "seen";
  // The handler waits (boundedly) until the test lets it go, so openBrowser
  // can only have returned without waiting for it.
  {
    std::ofstream(dir.Path() / "fake-browser")
        << "#!/bin/sh\n"
        << "i=0; while [ ! -e '" << go.string()
        << "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
        << "for a in \"$@\"; do echo \"[$a]\"; done > '" << seen.string() << "'\n";
  }
  fs::permissions(dir.Path() / "fake-browser", fs::perms::owner_all);
  vexa::testing::EnvGuard env;
  env.Set("PATH", dir.Path().string() + ":/usr/bin:/bin");
  env.Set("BROWSER", "fake-browser");

  const std::string url = "http://127.0.0.1:1/callback?state=a b&x=$(touch pwned)";
  ASSERT_TRUE(openBrowser(url));
  EXPECT_FALSE(fs::exists(seen));
  std::ofstream(go) << "";
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    if (auto r = platform::ReadFile(seen)) got = *r;
  }
  // The URL arrives as one argument, untouched by any shell.
  EXPECT_EQ(got, "[" + url + "]\n");
  EXPECT_FALSE(fs::exists(dir.Path() / "pwned"));
}

TEST(OpenBrowserTest, AMissingHandlerIsReported) {
  vexa::testing::ScratchDir dir;
  vexa::testing::EnvGuard env;
  env.Set("PATH", dir.Path().string());
  env.Set("BROWSER", "no-such-browser");
  EXPECT_FALSE(openBrowser("https://example.invalid/"));
  env.Unset("BROWSER");
  EXPECT_FALSE(openBrowser("https://example.invalid/"));
}

}  // namespace
}  // namespace vexa::mcp::cli
