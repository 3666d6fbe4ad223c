// Round trips to a loopback backend: the backend client against plain libcurl
// on one reused handle (the floor for a keep-alive HTTP call), and many
// concurrent callers sharing one backend client.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "mcp/internal/api/client.h"
#include "shared/log/log.h"
#include "testing/fake_backend.h"

namespace {

using vexa::testing::FakeBackend;

// Times one tools/call round trip to a fake backend running in this process: through the API
// client, through bare libcurl, and through one API client shared by 64 threads. The cases send
// the same arguments to the same lazily built backend, so the first two differ mainly in the
// client code between caller and socket. Building the request, the HTTP exchange and taking in the
// reply fall inside the timed loop, while client and handle setup stay before it. A failed call
// marks the case as an error and leaves the loop.
constexpr const char* kArguments = R"({"scene_id":"sc-12","framing":"wide","lens_mm":35,"notes":"dolly in slowly"})";

// Built on the first call and never deleted, so no destructor runs at exit while its server
// threads may still be up. The 96 threads leave room above the 64 concurrent callers.
FakeBackend& Backend() {
  // Enough server threads for every keep-alive connection of the concurrent case.
  static FakeBackend* backend = [] {
    FakeBackend::Options options;
    options.threads = 96;
    options.record_requests = false;
    auto* b = new FakeBackend(options);
    b->SetTools({{"add_shot", "Adds a shot to a scene.", R"({"type":"object"})",
                  [](const nlohmann::json&) { return vexa::testing::Reply::Result(R"({"content":[{"type":"text","text":"Shot sh-7 added."}]})"); }}});
    return b;
  }();
  return *backend;
}

class KeyProvider : public vexa::auth::Provider {
 public:
  std::string Describe() override { return "bench"; }
  vexa::Result<vexa::auth::HeaderMap> Headers() override {
    return vexa::auth::HeaderMap{{"x-api-key", FakeBackend::kTestAPIKey}};
  }
  std::string Method() override { return "api_key"; }
};

std::shared_ptr<vexa::mcp::api::Client> NewClient() {
  vexa::mcp::config::Config cfg;
  cfg.Mode = "production";
  cfg.APIURL = Backend().URL();
  cfg.AppURL = Backend().URL();
  return vexa::mcp::api::New(cfg, std::make_shared<KeyProvider>());
}

void BM_ApiClientCallTool(benchmark::State& state) {
  auto client = NewClient();
  auto ctx = vexa::log::WithTag(vexa::Context::Background(), "0a1b2c3d");
  for (auto _ : state) {
    auto r = client->CallTool(ctx, "add_shot", kArguments);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiClientCallTool)->UseRealTime();

// May run several times for one reply, so it appends. Returning anything but the full byte count
// would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The same request with libcurl alone: one easy handle kept across calls.
void BM_PlainCurlCallTool(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  const std::string url = Backend().URL() + "/mcp";
  curl_slist* headers = nullptr;
  for (const char* h : {"content-type: application/json", "accept: application/json", "user-agent: vexa-mcp/0.1.0",
                        "x-request-id: 0a1b2c3d", "Expect:"}) {
    // An "Expect:" entry with no value removes that header, so libcurl never waits for a
    // 100-continue before sending a body.
    headers = curl_slist_append(headers, h);
  }
  headers = curl_slist_append(headers, (std::string("x-api-key: ") + FakeBackend::kTestAPIKey).c_str());
  std::string body;
  std::string reply;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  int64_t id = 0;
  for (auto _ : state) {
    body = R"({"id":)" + std::to_string(++id) + R"(,"jsonrpc":"2.0","method":"tools/call","params":{"name":"add_shot","arguments":)" +
           kArguments + "}}";
    reply.clear();
    // libcurl keeps this pointer without copying the text, and rebuilding body may move its
    // buffer, so pointer and size are set again on each pass.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error status still gives CURLE_OK here, so the status needs its own check.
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

// 64 callers at once through one shared client, as the server's request tasks are.
void BM_ApiClientConcurrent(benchmark::State& state) {
  static std::shared_ptr<vexa::mcp::api::Client> client;
  // Threads meet at a barrier when the state loop starts, so thread 0's assignment is complete
  // before another thread reads the shared pointer.
  if (state.thread_index() == 0) client = NewClient();
  auto ctx = vexa::Context::Background();
  for (auto _ : state) {
    auto r = client->CallTool(ctx, "add_shot", kArguments);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiClientConcurrent)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
