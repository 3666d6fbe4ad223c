// The server's own costs: relaying a large backend result through the raw
// JSON compactor (against a full parse and re-serialisation with
// nlohmann::json), decoding incoming lines, and the message loop's round trip
// per request with an in-process backend that answers at once.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "mcp/internal/server/server.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"

namespace {

using nlohmann::json;

// About 1 MiB of a typical tool result: a list of shots with text, numbers and
// nested objects, pretty-printed the way some backends send it.
const std::string& BigResult() {
  static const std::string text = [] {
    json shots = json::array();
    for (int i = 0; shots.dump(2).size() < (1u << 20); ++i) {
      shots.push_back({{"id", "sh-" + std::to_string(i)},
                       {"scene", i / 12},
                       {"lens_mm", 35.5 + i % 7},
                       {"notes", "Dolly in slowly; hold on the <door> & cut — take " + std::to_string(i)},
                       {"tags", {"wide", "night", "ext"}},
                       {"camera", {{"x", i * 0.25}, {"y", -1.5}, {"moving", i % 2 == 0}}}});
    }
    json result = {{"content", {{{"type", "text"}, {"text", "ok"}}}}, {"structuredContent", {{"shots", shots}}}};
    return result.dump(2);
  }();
  return text;
}

void BM_RelayCompact1MiB(benchmark::State& state) {
  const std::string& in = BigResult();
  for (auto _ : state) {
    auto out = vexa::json::Compact(in);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_RelayCompact1MiB)->Unit(benchmark::kMillisecond);

void BM_RelayNlohmannRoundTrip1MiB(benchmark::State& state) {
  const std::string& in = BigResult();
  for (auto _ : state) {
    // What a tree-building relay does: parse, then serialise compactly (and it
    // still would not keep number text or escape <, > and &).
    std::string out = json::parse(in).dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_RelayNlohmannRoundTrip1MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeRequestLine(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"add_shot","arguments":{"scene_id":"sc-12","framing":"wide","lens_mm":35,"notes":"dolly in slowly"}}})";
  for (auto _ : state) {
    std::string jsonrpc, id, method, params;
    bool has_id = false, has_params = false;
    auto r = vexa::json::DecodeObject(line, {{"jsonrpc", vexa::json::FieldKind::kString, &jsonrpc},
                                             {"id", vexa::json::FieldKind::kRaw, &id, &has_id},
                                             {"method", vexa::json::FieldKind::kString, &method},
                                             {"params", vexa::json::FieldKind::kRaw, &params, &has_params}});
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(params.data());
  }
}
BENCHMARK(BM_DecodeRequestLine);

// ---- The loop with an instant backend: per-request overhead of the server itself ----

class InstantBackend : public vexa::mcp::server::Backend {
 public:
  vexa::Result<std::string> Initialize(const vexa::Context&) override { return std::string("{}"); }
  vexa::Result<std::string> ListToolsRaw(const vexa::Context&) override { return std::string(R"({"tools":[]})"); }
  vexa::Result<std::string> CallTool(const vexa::Context&, std::string_view, std::string_view) override {
    return std::string(R"({"content":[{"type":"text","text":"Shot sh-7 added."}]})");
  }
};

class NullProvider : public vexa::auth::Provider {
 public:
  std::string Describe() override { return "bench"; }
  vexa::Result<vexa::auth::HeaderMap> Headers() override { return vexa::auth::HeaderMap{}; }
  std::string Method() override { return "api_key"; }
};

// Feeds requests to the loop keeping `window` in flight, and counts responses.
class Pump {
 public:
  explicit Pump(int total, int window) : total_(total), window_(window) {}

  vexa::Result<size_t> Read(char* buf, size_t size) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return (sent_ < total_ && sent_ - answered_ < window_) || sent_ == total_; });
    if (sent_ == total_) return size_t{0};
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(sent_) +
                       R"(,"method":"tools/call","params":{"name":"add_shot","arguments":{"scene_id":"sc-12"}}})"
                       "\n";
    if (line.size() > size) return size_t{0};
    line.copy(buf, line.size());
    ++sent_;
    return line.size();
  }
  vexa::Result<void> Write(std::string_view data) {
    size_t lines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
    {
      std::lock_guard lock(mu_);
      answered_ += static_cast<int>(lines);
    }
    cv_.notify_all();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int total_, window_;
  int sent_ = 0, answered_ = 0;
};

void BM_ServeInstantBackend(benchmark::State& state) {
  vexa::log::Configure("error");  // the per-call info line would measure the terminal
  const int window = static_cast<int>(state.range(0));
  constexpr int kPerIteration = 2000;
  for (auto _ : state) {
    Pump pump(kPerIteration, window);
    vexa::mcp::server::Hooks hooks;
    hooks.resolve = [](const vexa::mcp::config::Config&) -> vexa::Result<std::shared_ptr<vexa::auth::Provider>> {
      return std::make_shared<NullProvider>();
    };
    auto backend = std::make_shared<InstantBackend>();
    hooks.newBackend = [&](const vexa::mcp::config::Config&, std::shared_ptr<vexa::auth::Provider>) {
      return std::static_pointer_cast<vexa::mcp::server::Backend>(backend);
    };
    vexa::mcp::server::IO io{[&](char* b, size_t n) { return pump.Read(b, n); },
                             [&](std::string_view d) { return pump.Write(d); },
                             [](unsigned char* b, size_t n) {
                               for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i);
                               return true;
                             }};
    vexa::mcp::server::Server server(vexa::mcp::config::Config{}, std::move(io), std::move(hooks));
    auto r = server.serve(vexa::Context::Background());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
}
BENCHMARK(BM_ServeInstantBackend)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
