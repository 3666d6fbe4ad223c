// The account commands, run as the built binary against a fake backend.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "shared/auth/credentials.h"
#include "shared/platform/files.h"
#include "shared/platform/process.h"
#include "testing/cli_runner.h"
#include "testing/fake_backend.h"
#include "testing/mcp_session.h"
#include "testing/special_files.h"

namespace vexa::mcp::cli {
namespace {

using vexa::testing::CLIRunner;
using vexa::testing::FakeBackend;
namespace fs = std::filesystem;

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    cli_.SetEnv("VEXA_API_URL", backend_.URL());
    // Nothing on the search path can register with Claude Code or open a real browser.
    bin_ = cli_.Home() / "bin";
    fs::create_directories(bin_);
    cli_.SetEnv("PATH", bin_.string() + ":/usr/bin:/bin");
    cli_.SetEnv("BROWSER", WriteScript("browser", "echo \"$1\" >> \"" + (cli_.Home() / "opened").string() + "\""));
  }

  std::string WriteScript(const std::string& name, const std::string& body) {
    auto path = bin_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  fs::path CredentialsPath() const { return cli_.ConfigDir() / "credentials.json"; }

  // Written owner-only, as every writer of the real file leaves it.
  void StoreCredentials(const nlohmann::json& j) {
    fs::create_directories(cli_.ConfigDir());
    std::ofstream(CredentialsPath()) << j.dump(2) << "\n";
    fs::permissions(CredentialsPath(), fs::perms::owner_read | fs::perms::owner_write);
  }

  std::string Opened() const {
    auto r = platform::ReadFile(cli_.Home() / "opened");
    return r ? *r : "";
  }
  // The browser is started without waiting for it, so the program may exit
  // before the stand-in has written down what it was asked to open.
  std::string WaitOpened() const {
    for (int i = 0; i < 200; ++i) {
      if (std::string opened = Opened(); opened.ends_with("\n")) return opened;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Opened();
  }

  FakeBackend backend_;
  CLIRunner cli_;
  fs::path bin_;
};

std::string configLines(const CLIRunner& cli, const std::string& api) {
  return "Mode:         production\nBackend:      " + api + "\nApp:          " + api +
         "\nConfig dir:   " + cli.ConfigDir().string() + "\n";
}

TEST_F(AccountTest, StatusSignedOut) {
  auto r = cli_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, configLines(cli_, backend_.URL()) +
                       "Credentials:  none\nAuth:         not authenticated \u2014 run `vexa-mcp login`\n");
  EXPECT_EQ(r.Err, "");
}

TEST_F(AccountTest, StatusWithEnvironmentKeyDespiteForeignFile) {
  StoreCredentials({{"method", "oauth"}, {"accessToken", "tok-1234567890"}, {"apiUrl", "https://api.other.test"}});
  cli_.SetEnv("VEXA_API_KEY", FakeBackend::kTestAPIKey);
  backend_.SetTools({{"list_projects", "projects", R"({"type":"object"})", {}},
                     {"create_scene", "scenes", R"({"type":"object"})", {}}});
  auto r = cli_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, configLines(cli_, backend_.URL()) + "Credentials:  oauth (saved \u2014)\n"
                   "              \u26a0 saved for https://api.other.test, but you are in production mode (" +
                       backend_.URL() +
                       ").\n                Run `vexa-mcp login` to re-authenticate here.\n"
                       "Auth:         api key vexa\u20266789 (env VEXA_API_KEY)\n"
                       "Connectivity: checking\u2026\n"
                       "\u2713 Connected. 2 tool(s) available from the backend.\n");
}

// Addresses are shown without their user information, which may hold a
// password: the configured ones and the one in the credentials file.
TEST_F(AccountTest, StatusShowsAddressesWithoutPasswords) {
  const std::string url = backend_.URL();
  const std::string with_password =
      "http://ann:SECRET-pw@" + url.substr(std::string("http://").size());
  cli_.SetEnv("VEXA_API_URL", with_password);
  StoreCredentials(
      {{"method", "api_key"}, {"apiKey", "k"}, {"apiUrl", "https://bob:SECRET-pw@api.other.test"}});
  auto r = cli_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, configLines(cli_, url) +
                       "Credentials:  api_key (saved \u2014)\n"
                       "              \u26a0 saved for https://api.other.test, but you are in "
                       "production mode (" +
                       url + ").\n                Run `vexa-mcp login` to re-authenticate here.\n");
  EXPECT_EQ(
      r.Err,
      "These VEXA credentials are for a different VEXA. Run `vexa-mcp login` to authenticate "
      "here.\n\n"
      "The stored credentials are for https://api.other.test, but you are in production mode (" +
          url + ").\n");
}

TEST_F(AccountTest, StatusForeignFileWithoutKeyIsWrongBackend) {
  StoreCredentials({{"method", "oauth"}, {"accessToken", "tok-1234567890"}, {"apiUrl", "https://api.other.test"},
                    {"savedAt", "2026-01-02T03:04:05Z"}});
  auto r = cli_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Out.find("Credentials:  oauth (saved 2026-01-02T03:04:05Z)\n"), std::string::npos);
  EXPECT_EQ(r.Out.find("Auth:"), std::string::npos);
  EXPECT_EQ(r.Err,
            "These VEXA credentials are for a different VEXA. Run `vexa-mcp login` to authenticate here.\n\n"
            "The stored credentials are for https://api.other.test, but you are in production mode (" +
                backend_.URL() + ").\n");
}

TEST_F(AccountTest, StatusReportsBackendRefusalAndOutage) {
  StoreCredentials({{"method", "api_key"}, {"apiKey", "12345678"}, {"apiUrl", backend_.URL()}});
  auto r = cli_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Out.find("Auth:         api key **** (" + CredentialsPath().string() + ")\n"
                       "Connectivity: checking\u2026\n"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Err, "\u2717 VEXA rejected the credentials (401/403). Run `vexa-mcp login` again.\n");

  std::string dead = "http://127.0.0.1:1";
  cli_.SetEnv("VEXA_API_URL", dead);
  StoreCredentials({{"method", "api_key"}, {"apiKey", "123456789"}});
  r = cli_.Run({"status"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Out.find("Auth:         api key 1234\u20266789 ("), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err.rfind("\u2717 Cannot reach VEXA backend at " + dead + "/mcp: ", 0), 0u) << r.Err;
}

TEST_F(AccountTest, LogoutTwice) {
  StoreCredentials({{"method", "api_key"}, {"apiKey", "k"}});
  auto r = cli_.Run({"logout"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "\u2713 Removed " + CredentialsPath().string() + "\n");
  EXPECT_FALSE(fs::exists(CredentialsPath()));
  r = cli_.Run({"logout"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "No stored credentials to remove.\n");
}

TEST_F(AccountTest, LogoutFailureNamesThePath) {
  fs::create_directories(CredentialsPath() / "inner");  // a directory cannot be removed as a file
  auto r = cli_.Run({"logout"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err.rfind("vexa-mcp: could not remove " + CredentialsPath().string() + ": ", 0), 0u) << r.Err;
}

TEST_F(AccountTest, ApiKeyLoginSavesVerifiedKey) {
  auto r = cli_.Run({"login", "--api-key"}, std::string("  ") + FakeBackend::kTestAPIKey + " \n");
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  std::string keys_page = backend_.URL() + "/settings/api-keys";
  EXPECT_EQ(r.Out,
            "Authenticating with VEXA at " + backend_.URL() + " \u2014 production mode.\n"
            "\nGenerate an API key here (opening in your browser):\n  " + keys_page +
                "\n\nYou must already be signed in to VEXA in that browser.\n"
                "\nPaste your VEXA API key: \nVerifying\u2026\n"
                "\n\u2713 Logged in. Credentials saved to " + CredentialsPath().string() + " (mode 0600).\n"
                "\nClaude Code CLI ('claude') not found \u2014 when you have it, connect with:\n"
                "    claude mcp add vexa -s user -- vexa-mcp serve\n");
  EXPECT_EQ(WaitOpened(), keys_page + "\n");
  auto saved = nlohmann::json::parse(*platform::ReadFile(CredentialsPath()));
  EXPECT_EQ(saved["method"], "api_key");
  EXPECT_EQ(saved["apiKey"], FakeBackend::kTestAPIKey);
  EXPECT_EQ(saved["apiUrl"], backend_.URL());
  EXPECT_TRUE(saved.contains("savedAt"));
  EXPECT_FALSE(saved.contains("accessToken"));
  EXPECT_EQ(fs::status(CredentialsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The key was proven with exactly one initialize call.
  auto calls = backend_.Calls("initialize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("x-api-key"), FakeBackend::kTestAPIKey);
}

// A host whose registration fails leaves the user a command to run by hand;
// pasted into a shell as printed, it must register this very program, even
// from a folder whose name a shell would split or expand.
TEST_F(AccountTest, ApiKeyLoginPrintsARegistrationCommandThatRunsWhenPasted) {
  const fs::path dir = cli_.Home() / "VEXA tools" / "it's $HOME";
  fs::create_directories(dir);
  const fs::path exe = dir / "vexa-mcp";
  fs::copy_file(CLIRunner::Binary(), exe);
  WriteScript("claude",
              "[ \"$2\" = add ] && echo 'Error: ~/.claude.json is not writable' >&2\nexit 1");
  auto run = [&](std::vector<std::string> argv, const std::string& input) {
    platform::ProcessOptions opts;
    opts.Argv = std::move(argv);
    opts.Env = cli_.Environment();
    opts.In = opts.Out = opts.Err = platform::Stdio::kPipe;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    auto r = platform::RunProcess(ctx, opts, input);
    cancel();
    return r;
  };

  auto login_command = CLIRunner::Command(exe.string());
  login_command.insert(login_command.end(), {"login", "--api-key"});
  auto login = run(login_command, std::string(FakeBackend::kTestAPIKey) + "\n");
  ASSERT_TRUE(login) << login.error().Message();
  ASSERT_EQ(login->ExitCode, 0) << login->Err;
  const std::string printed = "claude mcp add vexa -s user -- '" +
                              (cli_.Home() / "VEXA tools").string() +
                              "/it'\\''s $HOME/vexa-mcp' serve";
  EXPECT_NE(
      login->Out.find("\nCould not register with Claude Code (exit status 1) \u2014 run it by "
                      "hand:\n    " +
                      printed + "\n"),
      std::string::npos)
      << login->Out;
  EXPECT_NE(login->Err.find("Error: ~/.claude.json is not writable\n"), std::string::npos)
      << login->Err;

  // The user pastes the line; this claude writes down each argument it gets.
  const fs::path calls = cli_.Home() / "calls";
  WriteScript("claude", "printf '%s\\n' \"$@\" > '" + calls.string() + "'");
  auto pasted = run({"/bin/sh", "-c", printed}, "");
  ASSERT_TRUE(pasted) << pasted.error().Message();
  EXPECT_EQ(pasted->ExitCode, 0) << pasted->Err;
  EXPECT_EQ(platform::ReadFile(calls).value_or("<not run>"),
            "mcp\nadd\nvexa\n-s\nuser\n--\n" + exe.string() + "\nserve\n");
}

TEST_F(AccountTest, ApiKeyLoginRefusals) {
  StoreCredentials({{"method", "api_key"}, {"apiKey", "earlier"}});
  auto before = *platform::ReadFile(CredentialsPath());

  for (std::string input : {"", "   \n", "\n"}) {
    SCOPED_TRACE(input);
    auto r = cli_.Run({"login", "--api-key"}, input);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "No key entered. Aborted.\n");
  }
  auto r = cli_.Run({"login", "--api-key"}, "wrong-key");  // no line feed at the end
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "\nCould not verify the credentials: VEXA rejected the credentials (401/403). Run "
                   "`vexa-mcp login` again.\n");
  EXPECT_EQ(r.Out.substr(r.Out.size() - std::string("Verifying\u2026\n").size()), "Verifying\u2026\n");
  EXPECT_EQ(*platform::ReadFile(CredentialsPath()), before);
}

// A paste far longer than any key is refused with a message saying so, and
// nothing is verified or saved.
TEST_F(AccountTest, ApiKeyLoginRefusesAnOverlongPaste) {
  auto r = cli_.Run({"login", "--api-key"}, std::string(4097, 'k') + "\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err,
            "The pasted key is longer than 4 KiB, far more than any VEXA API key. Aborted.\n");
  EXPECT_TRUE(backend_.Calls("initialize").empty());
  EXPECT_FALSE(fs::exists(CredentialsPath()));
}

TEST_F(AccountTest, BrowserLoginEndToEnd) {
  // The "browser" follows the authorize page's redirect to the loopback callback.
  cli_.SetEnv("BROWSER", WriteScript("browser", "echo \"$1\" >> \"" + (cli_.Home() / "opened").string() +
                                                    "\"\ncurl -sfL -o /dev/null \"$1\" &"));
  auto r = cli_.Run({"login"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  std::string opened = Opened();
  EXPECT_EQ(opened.rfind(backend_.URL() + "/oauth/cli/authorize?client_id=vexa-mcp&code_challenge=", 0), 0u)
      << opened;
  EXPECT_NE(r.Out.find("\nApprove this computer here (opening in your browser):\n  " + opened.substr(0, opened.size() - 1) +
                       "\n\nYou must already be signed in to VEXA in that browser.\n\nWaiting for approval\u2026\n"),
            std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("\n\u2713 Approved. You're connected. Credentials saved to " + CredentialsPath().string() +
                       " (mode 0600).\n  Signed in as director@example.com.\n"),
            std::string::npos)
      << r.Out;
  auto saved = nlohmann::json::parse(*platform::ReadFile(CredentialsPath()));
  EXPECT_EQ(saved["method"], "oauth");
  EXPECT_EQ(saved["account"], "director@example.com");
  EXPECT_GT(saved["expiresAt"].get<int64_t>(), 0);
  EXPECT_EQ(backend_.ExchangeCount(), 1);
  // Neither the tokens nor the code show up in what the user sees.
  for (const auto& out : {r.Out, r.Err}) {
    EXPECT_EQ(out.find(saved["accessToken"].get<std::string>()), std::string::npos);
    EXPECT_EQ(out.find(saved["refreshToken"].get<std::string>()), std::string::npos);
  }
}

// Signed in over SSH: standard input is a terminal and the browser runs on
// another computer, so its redirect never arrives here. The waiting text says
// the address can be pasted, and pasting it signs in.
TEST_F(AccountTest, BrowserLoginTakesTheAddressPastedAtATerminal) {
  auto script = platform::LookPath("script");
  if (!script) GTEST_SKIP() << "no script program to give login a terminal";
  std::string command;
  for (const auto& arg : CLIRunner::Command()) command += "'" + arg + "' ";
  platform::ProcessOptions opts;
  opts.Argv = {script->string(), "-q", "-e", "-c", command + "login", "/dev/null"};
  opts.Env = cli_.Environment();
  opts.Env->push_back("SHELL=/bin/sh");
  opts.In = opts.Out = opts.Err = platform::Stdio::kPipe;
  auto child = platform::Child::Spawn(opts);
  ASSERT_TRUE(child) << child.error().Message();

  std::string out;
  auto read_until = [&](const std::string& text) {
    bool eof = false;
    for (int i = 0; i < 200 && out.find(text) == std::string::npos && !eof; ++i) {
      out += child->Read(1, std::chrono::milliseconds(100), &eof).value_or("");
    }
    return out.find(text) != std::string::npos;
  };
  ASSERT_TRUE(read_until(
      "(Browser on another computer? Paste the address it ends up on here and press Enter.)"))
      << out;
  // The browser (here: only a record of the URL) ends on the dashboard's redirect.
  std::string opened;
  for (int i = 0; i < 200 && (opened = Opened()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(opened.empty());
  httplib::Client dashboard("127.0.0.1", backend_.Port());
  auto redirect = dashboard.Get(
      opened.substr(backend_.URL().size(), opened.size() - backend_.URL().size() - 1));
  ASSERT_TRUE(redirect);
  ASSERT_EQ(redirect->status, 302);

  ASSERT_TRUE(child->Write("not an address\n" + redirect->get_header_value("Location") + "\n"));
  EXPECT_TRUE(read_until("That is not the address your browser ended on")) << out;
  EXPECT_TRUE(read_until("Approved. You're connected.")) << out;
  EXPECT_EQ(child->Wait(std::chrono::seconds(30)), 0) << out;
  EXPECT_EQ(backend_.ExchangeCount(), 1);
  auto saved = nlohmann::json::parse(platform::ReadFile(CredentialsPath()).value_or("null"));
  EXPECT_EQ(saved["method"], "oauth");
}

TEST_F(AccountTest, BrowserLoginDeclined) {
  backend_.SetAuthorize(vexa::testing::AuthorizeOutcome::kDeny);
  cli_.SetEnv("BROWSER", WriteScript("browser", "curl -sfL -o /dev/null \"$1\" &"));
  auto r = cli_.Run({"login"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "Login was declined in the browser. Run `vexa-mcp login` to try again.\n");
  EXPECT_FALSE(fs::exists(CredentialsPath()));
}

TEST_F(AccountTest, UnreachableBackendDoesNotStopLogin) {
  std::string dead = "http://127.0.0.1:1";
  cli_.SetEnv("VEXA_API_URL", dead);
  auto r = cli_.Run({"login", "--api-key", "--log-level=debug"}, "");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find(" DEBUG preflight to 127.0.0.1:1 failed (continuing): "), std::string::npos) << r.Err;
  EXPECT_NE(r.Out.find("Paste your VEXA API key: "), std::string::npos);
  EXPECT_NE(r.Err.find("No key entered. Aborted.\n"), std::string::npos);
}

// Whatever has been put at the credentials path, `status` and `logout` finish
// at once, say what they can and never print the file's content: a stored
// file is outside input like any other.
TEST_F(AccountTest, StatusAndLogoutWithDamagedCredentialsFiles) {
  const std::string secret = "SECRET-PART2-OF-THE-KEY";
  const std::string path = CredentialsPath().string();
  const fs::path elsewhere = cli_.Home() / "elsewhere";
  auto write = [&](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return true;
  };
  const std::string unreadable =
      "WARN Could not read credentials at " + path + ": read " + path + ": ";
  const std::string invalid = "WARN Credentials at " + path + " are not valid JSON: ";
  struct Case {
    std::string name;
    std::function<bool()> make;  // false where the OS cannot make it
    int status_exit;
    std::string credentials_line;
    std::string warning;  // on standard error, "" for none
  };
  const Case cases[] = {
      {"over 1 MiB",
       [&] {
         return write(CredentialsPath(), R"({"method":"api_key","apiKey":")" + secret +
                                             R"(","pad":")" +
                                             std::string(auth::kMaxCredentialsBytes, 'x') + "\"}");
       },
       1, "Credentials:  none\n", unreadable + "larger than 1 MiB"},
      {"nested deeply",
       [&] { return write(CredentialsPath(), std::string(auth::kMaxCredentialsBytes, '[')); }, 1,
       "Credentials:  none\n", invalid + "nested more than 16 levels deep"},
      {"FIFO",
       [&] {
         fs::create_directories(cli_.ConfigDir());
         return vexa::testing::MakeFIFO(CredentialsPath());
       },
       1, "Credentials:  none\n", unreadable + "not a regular file"},
      {"symbolic link to a FIFO",
       [&] {
         fs::create_directories(cli_.ConfigDir());
         return vexa::testing::MakeFIFO(elsewhere) &&
                vexa::testing::MakeSymlink(elsewhere, CredentialsPath());
       },
       1, "Credentials:  none\n", unreadable + "not a regular file"},
      // The parser's message quotes the text where it stopped; this key holds
      // the very characters that end that quote.
      {"truncated inside a key",
       [&] {
         return write(CredentialsPath(), R"({"method":"api_key","apiKey":"PART1'; )" + secret);
       },
       1, "Credentials:  none\n",
       invalid + "[json.exception.parse_error.101] parse error at line 1"},
      {"expiry holding a key",
       [&] {
         return write(CredentialsPath(), R"({"method":"oauth","expiresAt":")" + secret + "\"}");
       },
       1, "Credentials:  none\n", invalid + "expiresAt is not an integer"},
      {"not UTF-8",
       [&] {
         return write(CredentialsPath(),
                      R"({"method":"api_key","apiKey":")" + secret + "\xff\xfe\"}");
       },
       1, "Credentials:  none\n",
       invalid + "[json.exception.parse_error.101] parse error at line 1"},
      {"readable by others",
       [&] {
         write(CredentialsPath(),
               nlohmann::json{{"method", "api_key"}, {"apiKey", FakeBackend::kTestAPIKey}}.dump());
         fs::permissions(CredentialsPath(), fs::perms::group_read | fs::perms::others_read,
                         fs::perm_options::add);
         return true;
       },
       0, "Credentials:  api_key (saved \u2014)\n",
       "WARN Credentials at " + path +
           " could be read by other users; they are now private to you\n"},
      {"dangling symbolic link",
       [&] {
         fs::create_directories(cli_.ConfigDir());
         return vexa::testing::MakeSymlink(elsewhere, CredentialsPath());
       },
       1, "Credentials:  none\n", ""},
      {"symbolic link to a good file",
       [&] {
         write(elsewhere,
               nlohmann::json{{"method", "api_key"}, {"apiKey", FakeBackend::kTestAPIKey}}.dump());
         fs::create_directories(cli_.ConfigDir());
         return vexa::testing::MakeSymlink(elsewhere, CredentialsPath());
       },
       0, "Credentials:  api_key (saved \u2014)\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(CredentialsPath());
    fs::remove(elsewhere);
    if (!c.make()) continue;

    auto status = cli_.Run({"status"});
    EXPECT_EQ(status.ExitCode, c.status_exit) << status.Err;
    EXPECT_NE(status.Out.find(c.credentials_line), std::string::npos) << status.Out;
    if (c.warning.empty()) {
      EXPECT_EQ(status.Err.find(" WARN "), std::string::npos) << status.Err;
    } else {
      EXPECT_NE(status.Err.find(c.warning), std::string::npos) << status.Err;
      // Read twice, warned once: the first read made the file private.
      if (c.warning.find("private to you") != std::string::npos) {
        EXPECT_EQ(status.Err.find(c.warning), status.Err.rfind(c.warning)) << status.Err;
      }
    }
    if (fs::exists(CredentialsPath()) && c.status_exit == 0) {
      EXPECT_EQ(fs::status(CredentialsPath()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    for (const auto& text : {status.Out, status.Err})
      EXPECT_EQ(text.find(secret), std::string::npos) << text;

    auto logout = cli_.Run({"logout"});
    EXPECT_EQ(logout.ExitCode, 0) << logout.Err;
    EXPECT_EQ(logout.Out, "\u2713 Removed " + path + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(CredentialsPath())));
  }
}

// A FIFO in place of a stored file used to stall `serve` at start-up for good;
// now it starts at once, signed out or with the playbook fetched afresh.
TEST_F(AccountTest, ServeStartsPromptlyWithFIFOsForStoredFiles) {
  fs::create_directories(cli_.ConfigDir());
  auto cache = cli_.ConfigDir() / "playbook.enc";
  if (!vexa::testing::MakeFIFO(CredentialsPath()) || !vexa::testing::MakeFIFO(cache)) {
    GTEST_SKIP() << "no FIFOs on this OS";
  }
  {
    vexa::testing::MCPSession s(cli_.Start({"serve"}));
    auto init = s.Call(1, "initialize");
    ASSERT_TRUE(init);
    EXPECT_TRUE((*init)["result"]["instructions"].get<std::string>().find("vexa-mcp login") !=
                std::string::npos);
    s.CloseInput();
    EXPECT_EQ(s.Finish(), 0);
    EXPECT_NE(s.Stderr().find("Could not read credentials at " + CredentialsPath().string()),
              std::string::npos)
        << s.Stderr();
  }
  cli_.SetEnv("VEXA_API_KEY", FakeBackend::kTestAPIKey);
  vexa::testing::MCPSession s(cli_.Start({"serve"}));
  auto init = s.Call(1, "initialize");
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["result"]["instructions"], "Use the tools well.");
  s.CloseInput();
  EXPECT_EQ(s.Finish(), 0);
  // The fetched playbook replaced the FIFO with a cache file.
  EXPECT_TRUE(fs::is_regular_file(cache));
}

}  // namespace
}  // namespace vexa::mcp::cli
