#include "mcp/internal/playbook/playbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/internal/playbook/cache.h"
#include "shared/platform/files.h"
#include "testing/env_guard.h"
#include "testing/fake_backend.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace vexa::mcp::playbook {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kMarker = "DIVIDER \u2014 PAYLOAD BEGINS";

TEST(StripHeaderTest, KeepsOnlyWhatFollowsTheMarkerLine) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"header, marker with more on its line, rules",
       "Title\nfor the assistant\n=== " + kMarker + " ===\n\n  # Rules\nUse scenes.\n\n",
       "# Rules\nUse scenes."},
      {"marker is the last thing", "Title\n" + kMarker, ""},
      {"marker then blanks only", "Title\n" + kMarker + "  \n \t\n", ""},
      {"no marker: whole text trimmed", "\n  # Rules\r\n", "# Rules"},
      {"only white space", " \n\t\r\n ", ""},
      {"only the first marker counts", kMarker + "\nA\n" + kMarker + "\nB",
       "A\n" + kMarker + "\nB"},
      {"a marker with a hyphen is not the marker", "x\nDIVIDER - PAYLOAD BEGINS\ny",
       "x\nDIVIDER - PAYLOAD BEGINS\ny"},
      {"CRLF after the marker", "h\r\n" + kMarker + "\r\nbody\r\n", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripHeader(c.in), c.want);
  }
}

class fakeProvider : public auth::Provider {
 public:
  explicit fakeProvider(Result<auth::HeaderMap> headers) : headers_(std::move(headers)) {}
  std::string Describe() override { return "test key"; }
  Result<auth::HeaderMap> Headers() override { return headers_; }
  std::string Method() override { return "api_key"; }

 private:
  Result<auth::HeaderMap> headers_;
};

std::string playbookJSON(const std::string& version, const std::string& content) {
  return nlohmann::json{{"version", version}, {"content", content}, {"extra", 1}}.dump();
}

class PlaybookStoreTest : public ::testing::Test {
 protected:
  PlaybookStoreTest() {
    cfg_.APIURL = server_.URL();
    cfg_.ConfigDir = (scratch_.Path() / "cfg").string();
    path_ = cfg_.PlaybookCachePath();
  }

  std::string Load(const Context& ctx = Context::Background()) {
    auto store = New(cfg_, provider_);
    return store.Load(ctx);
  }

  // The playbook endpoint answers with this status and body from now on.
  void Reply(int status, std::string body) {
    vexa::testing::PlaybookReply r;
    r.Status = status;
    r.Body = std::move(body);
    server_.SetPlaybook(r);
  }
  int Requests() { return static_cast<int>(server_.RequestsTo("/v1/playbook").size()); }
  vexa::testing::RecordedRequest LastRequest() {
    auto all = server_.RequestsTo("/v1/playbook");
    return all.empty() ? vexa::testing::RecordedRequest{} : all.back();
  }

  std::string FileBytes() {
    auto r = platform::ReadFile(path_);
    return r ? *r : std::string();
  }

  vexa::testing::ScratchDir scratch_;
  vexa::testing::FakeBackend server_;
  config::Config cfg_;
  std::shared_ptr<auth::Provider> provider_ =
      auth::NewAPIKeyProvider(vexa::testing::FakeBackend::kTestAPIKey, "test");
  fs::path path_;
};

TEST_F(PlaybookStoreTest, FetchesStripsCachesAndSendsTheRightHeaders) {
  Reply(200, playbookJSON("v1", "Header\n" + kMarker + "\n# Rules\n"));
  vexa::testing::LogCapture logs;
  EXPECT_EQ(Load(), "# Rules");

  auto req = LastRequest();
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Body, "");
  EXPECT_EQ(req.Header("accept"), "application/json");
  EXPECT_EQ(req.Header("user-agent"), "vexa-mcp/0.1.0");
  EXPECT_EQ(req.Header("x-api-key"), vexa::testing::FakeBackend::kTestAPIKey);
  EXPECT_FALSE(req.HasHeader("x-request-id"));

  auto cached = readCache(path_);
  EXPECT_EQ(cached.Version, "v1");
  EXPECT_EQ(cached.Content, "# Rules");
  EXPECT_THAT(logs.Text(), HasSubstr("DEBUG Cached playbook v1 (encrypted) at " + path_.string()));
  EXPECT_THAT(logs.Text(), HasSubstr("DEBUG Playbook v1 loaded from VEXA (7 bytes)"));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("WARN")));
}

TEST_F(PlaybookStoreTest, ProviderHeadersReplaceOurs) {
  provider_ = std::make_shared<fakeProvider>(auth::HeaderMap{
      {"x-api-key", vexa::testing::FakeBackend::kTestAPIKey}, {"accept", "text/x-custom"}});
  Reply(200, playbookJSON("v1", "rules"));
  EXPECT_EQ(Load(), "rules");
  auto req = LastRequest();
  EXPECT_EQ(req.Headers.count("accept"), 1u);
  EXPECT_EQ(req.Header("accept"), "text/x-custom");
}

// Every way the fetch can fail leads to the cached copy when there is one,
// and to no playbook with the "no usable cache" warning when there is not.
TEST_F(PlaybookStoreTest, FetchFailuresFallBackToTheCache) {
  const std::string endpoint = server_.URL() + "/v1/playbook";
  const std::string unreadable = "VEXA returned a playbook response we could not read";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<Error> headers_error;
    std::string cause;  // the error text shown in the warning
    bool sent = true;
  } cases[] = {
      {"404", 404, "{\"error\":\"no\"}", std::nullopt, "VEXA returned HTTP 404 from " + endpoint},
      {"500 with a large body", 500, std::string(100000, 'x'), std::nullopt,
       "VEXA returned HTTP 500 from " + endpoint},
      {"2xx over 1 MiB", 200, playbookJSON("v2", std::string(kMaxPlaybookBytes, 'a')), std::nullopt,
       unreadable},
      {"not JSON", 200, "<html>", std::nullopt, unreadable},
      {"content of the wrong type", 200, "{\"version\":\"v2\",\"content\":5}", std::nullopt,
       unreadable},
      {"headers fail", 200, playbookJSON("v2", "fresh"), Error::New("token renewal failed"),
       "token renewal failed", false},
  };
  for (bool with_cache : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_cache ? ", with cache" : ", without cache"));
      fs::remove(path_);
      if (with_cache) {
        ASSERT_TRUE(writeCache(path_, "v1", "cached rules"));
      }
      Reply(c.status, c.body);
      if (c.headers_error) {
        provider_ = std::make_shared<fakeProvider>(Fail(*c.headers_error));
      } else {
        provider_ = auth::NewAPIKeyProvider(vexa::testing::FakeBackend::kTestAPIKey, "test");
      }
      const int before = Requests();
      vexa::testing::LogCapture logs("info");
      std::string got = Load();
      EXPECT_EQ(Requests() - before, c.sent ? 1 : 0);
      auto lines = logs.Lines();
      ASSERT_EQ(lines.size(), 1u) << logs.Text();
      if (with_cache) {
        EXPECT_EQ(got, "cached rules");
        EXPECT_THAT(lines[0], HasSubstr("WARN Could not reach VEXA for the playbook (" + c.cause +
                                        "); using the cached copy (v1).\n"));
      } else {
        EXPECT_EQ(got, "");
        EXPECT_THAT(
            lines[0],
            HasSubstr("WARN Could not load the VEXA playbook (" + c.cause +
                      ") and no usable cache exists. Continuing \u2014 tools work; guidance "
                      "will be thinner this session.\n"));
        EXPECT_FALSE(fs::exists(path_));
      }
    }
  }
}

// A transport failure shows in the warning in the HTTP client's words, which
// name the proxy that failed and where it was set.
TEST_F(PlaybookStoreTest, AFailingProxyIsNamedInTheWarning) {
  vexa::testing::EnvGuard env(
      {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  env.Set("HTTP_PROXY", "http://127.0.0.1:1");
  cfg_.APIURL = "http://backend.vexa.test:" + std::to_string(server_.Port());
  vexa::testing::LogCapture logs("info");
  EXPECT_EQ(Load(), "");
  EXPECT_THAT(logs.Text(),
              HasSubstr("WARN Could not load the VEXA playbook (the proxy 127.0.0.1:1 (from "
                        "HTTP_PROXY) refused the connection) and no usable cache exists."));
  EXPECT_EQ(Requests(), 0);
}

TEST_F(PlaybookStoreTest, EmptyPlaybookIsNotCached) {
  for (const std::string& content : {"Header\n" + kMarker, std::string(" \n\t ")}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(writeCache(path_, "v1", "cached rules"));
    const std::string before = FileBytes();
    Reply(200, playbookJSON("v2", content));
    vexa::testing::LogCapture logs;
    EXPECT_EQ(Load(), "");
    EXPECT_THAT(logs.Text(),
                HasSubstr("WARN VEXA served an empty playbook; continuing without one.\n"));
    EXPECT_EQ(FileBytes(), before);
  }
  // Without a cache, nothing gets written either.
  fs::remove(path_);
  Reply(200, "{}");
  vexa::testing::LogCapture logs;
  EXPECT_EQ(Load(), "");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PlaybookStoreTest, RewritesTheCacheOnlyForANewOrEmptyVersion) {
  ASSERT_TRUE(writeCache(path_, "v1", "old rules"));
  const std::string v1_bytes = FileBytes();

  // Same version: the file stays as it is, even though the content differs.
  Reply(200, playbookJSON("v1", "new rules"));
  {
    vexa::testing::LogCapture logs;
    EXPECT_EQ(Load(), "new rules");
    EXPECT_THAT(logs.Text(), HasSubstr("DEBUG Playbook cache is already at v1; not rewriting"));
  }
  EXPECT_EQ(FileBytes(), v1_bytes);
  EXPECT_EQ(readCache(path_).Content, "old rules");

  // A different version is written.
  Reply(200, playbookJSON("v2", "newer rules"));
  EXPECT_EQ(Load(), "newer rules");
  EXPECT_EQ(readCache(path_).Version, "v2");
  EXPECT_EQ(readCache(path_).Content, "newer rules");

  // An empty version always rewrites, even when the cache's version is empty too.
  Reply(200, playbookJSON("", "unversioned"));
  EXPECT_EQ(Load(), "unversioned");
  const std::string first_empty = FileBytes();
  EXPECT_EQ(readCache(path_).Content, "unversioned");
  EXPECT_EQ(Load(), "unversioned");
  EXPECT_NE(FileBytes(), first_empty);
}

TEST_F(PlaybookStoreTest, CacheWriteFailureOnlyCostsTheOfflineCopy) {
  // The configuration directory's place is taken by a file.
  { std::ofstream(cfg_.ConfigDir) << "x"; }
  Reply(200, playbookJSON("v1", "rules"));
  vexa::testing::LogCapture logs("info");
  EXPECT_EQ(Load(), "rules");
  // Checking the cached version first also finds the path unreadable.
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_THAT(lines[0], HasSubstr("WARN Could not read the playbook cache at " + path_.string()));
  EXPECT_THAT(lines[1],
              HasSubstr("WARN Could not cache the VEXA playbook at " + path_.string() + ": "));
  EXPECT_THAT(lines[1], HasSubstr(". This session is fine; there will be no offline copy.\n"));
}

TEST_F(PlaybookStoreTest, FetchIsBoundedByTheCallersDeadlineAndItsOwnLimit) {
  ASSERT_TRUE(writeCache(path_, "v1", "cached rules"));
  vexa::testing::PlaybookReply slow;
  slow.Delay = 20s;  // ends early when the fake stops
  server_.SetPlaybook(slow);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    vexa::testing::LogCapture logs("info");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(New(cfg_, provider_).Load(ctx), "cached rules");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_THAT(logs.Text(), HasSubstr("using the cached copy (v1)."));
    cancel();
  }
  {
    // The store's own limit, shortened here, applies without any deadline on the context.
    Store store(cfg_, provider_, 300ms);
    vexa::testing::LogCapture logs("info");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.Load(Context::Background()), "cached rules");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_THAT(logs.Text(), HasSubstr("using the cached copy (v1)."));
  }
}

}  // namespace
}  // namespace vexa::mcp::playbook
