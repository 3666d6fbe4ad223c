// The server's own costs: relaying a large backend result through the raw
// JSON compactor (against a full parse and re-serialisation with
// nlohmann::json) and decoding incoming lines. The loop itself is measured end
// to end, beside its floors, by serve_e2e.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "shared/json/raw.h"
#include "shared/jsonrpc/wire.h"

namespace {

using nlohmann::json;

// About 1 MiB of a typical tool result: a list of shots with text, numbers and
// nested objects, pretty-printed the way some backends send it.
const std::string& bigResult() {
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
  const std::string& in = bigResult();
  for (auto _ : state) {
    auto out = vexa::json::Compact(in);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_RelayCompact1MiB)->Unit(benchmark::kMillisecond);

void BM_RelayCompactView1MiB(benchmark::State& state) {
  // What the server does with a backend's result: one pass that checks it and,
  // here (the text is pretty-printed), writes its compact form.
  const std::string& in = bigResult();
  std::string storage;
  for (auto _ : state) {
    auto out = vexa::json::CompactView(in, storage);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_RelayCompactView1MiB)->Unit(benchmark::kMillisecond);

void BM_RelayCompactViewAlreadyCompact1MiB(benchmark::State& state) {
  // A backend that sends compact JSON: the check alone, and no copy.
  const std::string in = json::parse(bigResult()).dump();
  std::string storage;
  for (auto _ : state) {
    auto out = vexa::json::CompactView(in, storage);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_RelayCompactViewAlreadyCompact1MiB)->Unit(benchmark::kMillisecond);

void BM_RelayNlohmannRoundTrip1MiB(benchmark::State& state) {
  const std::string& in = bigResult();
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
  vexa::jsonrpc::Message msg;
  for (auto _ : state) {
    auto r = vexa::jsonrpc::DecodeMessage(line, msg);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(msg.Params.data());
  }
}
BENCHMARK(BM_DecodeRequestLine);

}  // namespace

BENCHMARK_MAIN();
