// Round trips to a loopback backend: the backend client's tools/call on an
// event loop, the way `serve` makes it, against plain libcurl on one reused
// handle (the floor for a keep-alive HTTP call), and 64 calls in flight at
// once on one loop.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mcp/internal/api/client.h"
#include "shared/log/log.h"
#include "testing/fake_backend.h"
#include "testing/multi_loop.h"

namespace {

using vexa::testing::FakeBackend;

// Times one tools/call round trip to a fake backend running in this process: through the API
// client, through bare libcurl, and through one API client shared by 64 threads. The cases send
// the same arguments to the same lazily built backend, so the first two differ mainly in the
// client code between caller and socket. Building the request, the HTTP exchange and taking in the
// reply fall inside the timed loop, while client and handle setup stay before it. A failed call
// marks the case as an error and leaves the loop.
constexpr const char* kArguments = R"({"scene_id":"sc-12","framing":"wide","lens_mm":35,"notes":"dolly in slowly"})";

FakeBackend& backend() {
  // Enough server threads for every keep-alive connection of the concurrent case.
  static FakeBackend* backend = [] {
    FakeBackend::Options options;
    options.Threads = 96;
    options.RecordRequests = false;
    auto* b = new FakeBackend(options);
    b->SetTools({{"add_shot", "Adds a shot to a scene.", R"({"type":"object"})",
                  [](const nlohmann::json&) { return vexa::testing::Reply::Result(R"({"content":[{"type":"text","text":"Shot sh-7 added."}]})"); }}});
    return b;
  }();
  return *backend;
}

class keyProvider : public vexa::auth::Provider {
 public:
  std::string Describe() override { return "bench"; }
  vexa::Result<vexa::auth::HeaderMap> Headers() override {
    return vexa::auth::HeaderMap{{"x-api-key", FakeBackend::kTestAPIKey}};
  }
  std::string Method() override { return "api_key"; }
};

std::shared_ptr<vexa::mcp::api::Client> newClient() {
  vexa::mcp::config::Config cfg;
  cfg.Mode = "production";
  cfg.APIURL = backend().URL();
  cfg.AppURL = backend().URL();
  return vexa::mcp::api::New(cfg, std::make_shared<keyProvider>());
}

// Keeps `in_flight` tools/call exchanges running on one loop; each iteration
// waits for at least one answer, and the items are the calls answered.
void callOnALoop(benchmark::State& state, int in_flight) {
  auto client = newClient();
  vexa::testing::MultiLoop loop(std::chrono::seconds(120));
  const auto ctx = vexa::log::WithTag(vexa::Context::Background(), "0a1b2c3d");
  const vexa::auth::HeaderMap headers{{"x-api-key", FakeBackend::kTestAPIKey}};
  const std::string params = vexa::mcp::api::Client::CallToolParams("add_shot", kArguments);
  int running = 0;
  int64_t answered_calls = 0;
  std::optional<vexa::Error> failed;
  auto answered = [&](vexa::Result<vexa::mcp::api::Reply> reply) {
    --running;
    ++answered_calls;
    if (!reply) {
      failed = reply.error();
      return;
    }
    benchmark::DoNotOptimize(reply->Result().data());
  };
  for (auto _ : state) {
    while (running < in_flight && !failed) {
      auto started = client->Start(loop.Exchanges(), ctx, "tools/call", params, headers, answered);
      if (!started) {
        failed = started.error();
        break;
      }
      ++running;
    }
    const int before = running;
    if (!loop.Drive([&] { return running < before || failed; }) || failed) {
      state.SkipWithError(failed ? failed->Message().c_str() : "no answer within 10 s");
      break;
    }
  }
  loop.Drive([&] { return running == 0; });
  state.SetItemsProcessed(answered_calls);
}

void BM_ApiClientCallTool(benchmark::State& state) { callOnALoop(state, 1); }
BENCHMARK(BM_ApiClientCallTool)->UseRealTime();

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The same request with libcurl alone: one easy handle kept across calls.
void BM_PlainCurlCallTool(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  const std::string url = backend().URL() + "/mcp";
  curl_slist* headers = nullptr;
  for (const char* h : {"content-type: application/json", "accept: application/json", "user-agent: vexa-mcp/0.1.0",
                        "x-request-id: 0a1b2c3d", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  headers = curl_slist_append(headers, (std::string("x-api-key: ") + FakeBackend::kTestAPIKey).c_str());
  std::string body;
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  int64_t id = 0;
  for (auto _ : state) {
    body = R"({"id":)" + std::to_string(++id) + R"(,"jsonrpc":"2.0","method":"tools/call","params":{"name":"add_shot","arguments":)" +
           kArguments + "}}";
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_PlainCurlCallTool)->UseRealTime();

// 64 calls in flight through one client on one loop, as `serve` runs them.
void BM_ApiClientConcurrent(benchmark::State& state) { callOnALoop(state, 64); }
BENCHMARK(BM_ApiClientConcurrent)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
