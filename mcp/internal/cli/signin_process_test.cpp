// Several vexa-mcp processes sharing one sign-in, as several assistant
// windows run them: real processes, the real credentials file and the fake
// backend, whose token endpoint honours each refresh token once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "shared/auth/bearer.h"
#include "shared/auth/credentials.h"
#include "shared/platform/filelock.h"
#include "shared/platform/files.h"
#include "shared/platform/process.h"
#include "testing/cli_runner.h"
#include "testing/fake_backend.h"
#include "testing/mcp_session.h"

namespace vexa::mcp::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa::testing::CLIRunner;
using vexa::testing::FakeBackend;

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the credentials file over and over while processes write it, and
// counts every read that was not a whole record.
class fileWatcher {
 public:
  explicit fileWatcher(fs::path path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~fileWatcher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Reads() const { return reads_; }
  int Broken() const { return broken_; }

 private:
  void run() {
    while (!stop_) {
      if (auto text = platform::ReadFile(path_)) {
        ++reads_;
        auto doc = nlohmann::json::parse(*text, nullptr, false);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("accessToken") ||
            text->back() != '\n') {
          ++broken_;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  fs::path path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reads_{0}, broken_{0};
  std::thread thread_;
};

class SharedSignInTest : public ::testing::Test {
 protected:
  SharedSignInTest() {
    cli_.SetEnv("VEXA_API_URL", backend_.URL());
    cli_.SetEnv("PATH", "/usr/bin:/bin");  // no Claude Code to register with
    cfg_.Mode = "production";
    cfg_.APIURL = backend_.URL();
    cfg_.ConfigDir = cli_.ConfigDir().string();
    cfg_.CredentialsPath = (cli_.ConfigDir() / "credentials.json").string();
  }

  // Tokens the backend accepts, the access token within its last minute.
  auth::Credentials StoreExpiringTokens() {
    auto [access, refresh] = backend_.IssueTokens();
    auth::Credentials creds{
        "oauth", "", access, refresh, nowUnix() + 10, backend_.URL(), "director@example.com", ""};
    EXPECT_TRUE(auth::WriteCredentials(cfg_, creds));
    return creds;
  }

  // Runs `count` `vexa-mcp status` at once; each refreshes the stale token
  // before its backend calls. Returns their exit statuses.
  std::vector<int> RunStatusTogether(int count) {
    std::vector<platform::Child> children;
    for (int i = 0; i < count; ++i) children.push_back(cli_.Start({"status"}));
    std::vector<int> statuses;
    for (auto& child : children) {
      child.CloseStdin();
      auto status = child.Wait(60s);
      if (!status) child.Kill();
      statuses.push_back(status.value_or(-1));
      if (status != 0) {
        bool eof = false;
        ADD_FAILURE() << "status ended with " << statuses.back() << ": "
                      << child.Read(1, 0ms, &eof).value_or("")
                      << child.Read(2, 0ms, &eof).value_or("");
      }
    }
    return statuses;
  }

  FakeBackend backend_;
  CLIRunner cli_;
  vexa::config::Config cfg_;
};

// Two, then four processes find the token about to expire at once: the token
// endpoint is asked once per expiry, every process goes on with the one new
// token, and the file is a whole record whenever anyone reads it.
TEST_F(SharedSignInTest, ConcurrentRefreshesAskTheTokenEndpointOncePerExpiry) {
  backend_.SetSingleUseRefreshTokens(true);
  vexa::testing::TokenReply slow;  // long enough that the others wait on the lock
  slow.Delay = 300ms;
  backend_.SetTokenReply(slow);
  StoreExpiringTokens();
  fileWatcher watcher(cfg_.CredentialsPath);
  for (int count : {2, 4}) {
    SCOPED_TRACE(count);
    // The token in the file expires again, unchanged otherwise.
    auto current = auth::ReadCredentials(cfg_);
    ASSERT_TRUE(current.has_value());
    current->ExpiresAt = nowUnix() + 10;
    ASSERT_TRUE(auth::WriteCredentials(cfg_, *current));
    backend_.ClearRequests();

    for (int status : RunStatusTogether(count)) EXPECT_EQ(status, 0);
    EXPECT_EQ(backend_.RequestsTo("/oauth/cli/token").size(), 1u);
    auto refreshed = auth::ReadCredentials(cfg_);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_NE(refreshed->AccessToken, current->AccessToken);
    EXPECT_FALSE(auth::expiresWithinRefreshWindow(refreshed->ExpiresAt, nowUnix()));
    // Every process used the one refreshed token.
    auto calls = backend_.RequestsTo("/mcp");
    EXPECT_EQ(calls.size(), 2u * count);
    for (const auto& call : calls)
      EXPECT_EQ(call.Header("authorization"), "Bearer " + refreshed->AccessToken);
  }
  watcher.Stop();
  EXPECT_GT(watcher.Reads(), 0);
  EXPECT_EQ(watcher.Broken(), 0);
}

// Servers already running on the one sign-in: two refresh an expiring token
// together and both go on; a token the backend stopped accepting is replaced
// by a `login` in a terminal without a restart; a `logout` reaches them within
// about a second (the connect tool, announced) and the next `login` makes
// them live again, announced once more.
TEST_F(SharedSignInTest, RunningServersFollowRefreshesLoginsAndLogouts) {
  using vexa::testing::MCPSession;
  backend_.SetSingleUseRefreshTokens(true);
  auto creds = StoreExpiringTokens();
  std::vector<std::unique_ptr<MCPSession>> servers;
  for (int i = 0; i < 2; ++i) servers.push_back(std::make_unique<MCPSession>(cli_.Start({"serve"})));
  const nlohmann::json echo = {{"name", "echo"}, {"arguments", {{"text", "hi"}}}};
  int id = 0;
  auto call_echo = [&](MCPSession& s) {
    auto r = s.Call(++id, "tools/call", echo);
    return r ? (*r)["result"] : nlohmann::json();
  };
  for (auto& s : servers) {
    ASSERT_TRUE(s->Call(++id, "initialize"));
    EXPECT_FALSE(call_echo(*s).value("isError", false)) << s->Stderr();
  }
  EXPECT_EQ(backend_.RefreshCount(), 1);

  MCPSession& s = *servers[0];
  auto refreshed = auth::ReadCredentials(cfg_);
  ASSERT_TRUE(refreshed.has_value());
  backend_.Revoke(refreshed->AccessToken);
  EXPECT_EQ(call_echo(s)["isError"], true);
  ASSERT_EQ(cli_.Run({"login", "--api-key"}, std::string(FakeBackend::kTestAPIKey) + "\n").ExitCode, 0);
  EXPECT_FALSE(call_echo(s).value("isError", false)) << s.Stderr();

  auto list_changed = [&](MCPSession& server) {
    for (int i = 0; i < 20; ++i) {
      auto line = server.ReadLine(5s);
      if (!line) return false;
      if (line->find("notifications/tools/list_changed") != std::string::npos) return true;
    }
    return false;
  };
  auto tools = [&](MCPSession& server) {
    std::vector<std::string> names;
    if (auto r = server.Call(++id, "tools/list"))
      for (const auto& t : (*r)["result"]["tools"]) names.push_back(t.value("name", ""));
    return names;
  };
  auto before = tools(s);
  EXPECT_NE(std::find(before.begin(), before.end(), "echo"), before.end());
  ASSERT_EQ(cli_.Run({"logout"}).ExitCode, 0);
  EXPECT_TRUE(list_changed(s));
  EXPECT_EQ(tools(s), std::vector<std::string>{"vexa_connect"});
  auto refused = call_echo(s);
  EXPECT_EQ(refused["isError"], true);
  EXPECT_NE(refused.dump().find("vexa-mcp login"), std::string::npos) << refused;

  ASSERT_EQ(cli_.Run({"login", "--api-key"}, std::string(FakeBackend::kTestAPIKey) + "\n").ExitCode, 0);
  EXPECT_TRUE(list_changed(s));
  auto live = tools(s);
  EXPECT_NE(std::find(live.begin(), live.end(), "echo"), live.end());
  for (auto& server : servers) {
    server->CloseInput();
    EXPECT_EQ(server->Finish(), 0);
  }
  size_t notes = 0;
  for (const auto& l : s.StdoutLines()) notes += l.find("list_changed") != std::string::npos;
  EXPECT_EQ(notes, 2u);
  EXPECT_NE(s.Stderr().find("Credentials changed ("), std::string::npos) << s.Stderr();
}

// `login` or `logout` in a terminal while a server refreshes: each waits for the
// refresh to be saved and then has the last word, instead of the refresh
// writing the older sign-in over it a moment later.
TEST_F(SharedSignInTest, LoginAndLogoutWaitForARefreshAndHaveTheLastWord) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"login --api-key",
       {"login", "--api-key"},
       std::string(FakeBackend::kTestAPIKey) + "\n",
       [&] {
         auto saved = auth::ReadCredentials(cfg_);
         ASSERT_TRUE(saved.has_value());
         EXPECT_EQ(saved->Method, "api_key");
         EXPECT_EQ(saved->APIKey, FakeBackend::kTestAPIKey);
       }},
      {"logout", {"logout"}, "", [&] { EXPECT_FALSE(fs::exists(cfg_.CredentialsPath)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreExpiringTokens();
    vexa::testing::TokenReply slow;
    slow.Delay = 1500ms;
    backend_.SetTokenReply(slow);
    backend_.ClearRequests();
    platform::Child refreshing = cli_.Start({"status"});
    refreshing.CloseStdin();
    for (int i = 0; i < 20000 && backend_.RequestsTo("/oauth/cli/token").empty(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(backend_.RequestsTo("/oauth/cli/token").size(), 1u);

    auto r = cli_.Run(c.args, c.input);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(refreshing.Wait(30s), 0);
    c.check();
  }
}

// kill -9 at random moments of `login --api-key` and of a refresh (a
// `status` with a stale token): the file is always the old or the new whole
// record, the lock is never left held by the dead process, and the program's
// next write leaves no temporary file behind.
TEST_F(SharedSignInTest, KilledWritersLeaveTheOldOrTheNewFileAndNoTemporaryFile) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const fs::path dir = cli_.ConfigDir();
  auto temporaries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      n += e.path().filename().string().rfind(".credentials-", 0) == 0;
    return n;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    // True when `saved` is what the run writes.
    std::function<bool(const auth::Credentials& saved, const auth::Credentials& old)> is_new;
  };
  const Case cases[] = {
      {"login --api-key",
       {"login", "--api-key"},
       std::string(FakeBackend::kTestAPIKey) + "\n",
       [](const auth::Credentials& saved, const auth::Credentials&) {
         return saved.Method == "api_key" && saved.APIKey == FakeBackend::kTestAPIKey;
       }},
      {"renewal",
       {"status"},
       "",
       [](const auth::Credentials& saved, const auth::Credentials& old) {
         return saved.Method == "oauth" && saved.APIURL == old.APIURL &&
                !saved.AccessToken.empty() && saved.AccessToken != old.AccessToken &&
                !saved.RefreshToken.empty();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // How long a whole run takes here; the kills land anywhere in it.
    StoreExpiringTokens();
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(cli_.Run(c.args, c.input).ExitCode, 0);
    auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    int old_seen = 0, new_seen = 0, left_temporary = 0;
    for (int i = 0; i < 30; ++i) {
      SCOPED_TRACE(i);
      // Written without taking the lock, so that only the program clears up.
      auto [access, refresh] = backend_.IssueTokens();
      const auth::Credentials old{"oauth",        "", access, refresh, nowUnix() + 10,
                                  backend_.URL(), "", ""};
      ASSERT_TRUE(auth::WriteCredentialsUnderLock(cfg_, old, platform::FileLock()));
      auto old_text = platform::ReadFile(cfg_.CredentialsPath);
      ASSERT_TRUE(old_text);

      platform::Child child = cli_.Start(c.args);
      if (!c.input.empty()) (void)child.Write(c.input);
      child.CloseStdin();
      std::this_thread::sleep_for(
          std::uniform_int_distribution<long>(0, whole_run.count() * 6 / 5)(rng) * 1us);
      child.Kill();
      ASSERT_TRUE(child.Wait(10s).has_value());

      auto text = platform::ReadFile(cfg_.CredentialsPath);
      ASSERT_TRUE(text) << "the credentials file is gone";
      if (*text == *old_text) {
        ++old_seen;
      } else {
        auto saved = auth::ReadCredentials(cfg_);
        ASSERT_TRUE(saved.has_value()) << *text;
        EXPECT_TRUE(c.is_new(*saved, old)) << *text;
        ++new_seen;
      }
      EXPECT_TRUE(platform::FileLock::Acquire(auth::CredentialsLockPath(cfg_), 0ms))
          << "the lock is still held";
      if (temporaries() > 0) {
        // The killed writer's temporary file (a whole key or token in it)
        // goes with the program's next write.
        ++left_temporary;
        auto next = cli_.Run({"login", "--api-key"}, std::string(FakeBackend::kTestAPIKey) + "\n");
        EXPECT_EQ(next.ExitCode, 0) << next.Err;
        EXPECT_EQ(temporaries(), 0);
      }
    }
    // What the kills hit, for the record (timing decides it).
    std::printf("[          ] %s: %d old, %d new, %d left a temporary file\n", c.name, old_seen,
                new_seen, left_temporary);
  }
}

}  // namespace
}  // namespace vexa::mcp::cli
