// The whole message loop in-process: start-up, reading, decoding, the
// handlers and the writer, against a fake backend whose answers the input
// chooses. Every line written must be one compact JSON-RPC message, and every
// line read must get the answers it is owed: one with its id for a request,
// one with a null id for a line that is not a message, none for a
// notification.
//
// Input: the first byte chooses the sign-in state, the size of the reads and
// how the backend behaves; the rest is standard input. The fake backend's
// tools/call answers by tool name: "echo" returns the arguments as the result
// (any JSON value), "fail" fails with the arguments as the message, "bytes"
// returns the bytes of a string argument as the result (usually not JSON at
// all), "wait" answers after 5 ms unless cancelled first; other names are
// unknown tools.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/check.h"
#include "mcp/internal/server/batch.h"
#include "mcp/internal/server/revision.h"
#include "mcp/internal/server/server.h"
#include "shared/jsonrpc/wire.h"
#include "shared/platform/input.h"
#include "testing/fake_backend.h"
#include "shared/auth/errors.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"

namespace {

using namespace std::chrono_literals;

struct flags {
  bool SignedIn = false;  // credentials at start
  bool Appear = false;     // credentials appear after the first look
  size_t Chunk = 1;        // bytes per read of standard input
  int ToolsList = 0;      // 0 a list, 1 an error, 2 the result 5, 3 invalid JSON
  bool InitializeFails = false;
};

flags decodeFlags(unsigned char b) {
  static constexpr size_t kChunks[] = {1, 7, 64, 65536};
  flags f;
  f.SignedIn = (b & 1) != 0;
  f.Appear = (b & 2) != 0;
  f.Chunk = kChunks[(b >> 2) & 3];
  f.ToolsList = (b >> 4) & 3;
  f.InitializeFails = (b & 64) != 0;
  return f;
}

// ---- The fake backend and the adapter (the only part that knows the server's interface) ----

namespace server = vexa::mcp::server;
using vexa::testing::FakeBackend;
using vexa::testing::FakeTool;
using vexa::testing::Reply;

// One loopback backend for the whole run: starting a server per input would
// spend the run on threads and sockets.
FakeBackend& backend() {
  static FakeBackend* fake = [] {
    FakeBackend::Options options;
    options.RecordRequests = false;
    options.Threads = 8;
    auto* b = new FakeBackend(options);
    auto text = [](const nlohmann::json& arguments) {
      return arguments.is_string() ? arguments.get<std::string>() : arguments.dump();
    };
    b->SetTools({
        FakeTool{"echo", "", R"({"type":"object"})", [](const nlohmann::json& a) { return Reply::Result(a.dump()); }},
        FakeTool{"fail", "", R"({"type":"object"})",
                 [text](const nlohmann::json& a) { return Reply::Error(-32000, text(a)); }},
        FakeTool{"bytes", "", R"({"type":"object"})",
                 [text](const nlohmann::json& a) {
                   return Reply::Body(R"({"jsonrpc":"2.0","id":1,"result":)" + text(a) + "}");
                 }},
        FakeTool{"wait", "", R"({"type":"object"})",
                 [](const nlohmann::json&) {
                   Reply r = Reply::Result(R"({"content":[]})");
                   r.After = 5ms;
                   return r;
                 }},
    });
    return b;
  }();
  return *fake;
}

// Runs the server over `input`, read `flags.chunk` bytes at a time, and
// returns everything it wrote to standard output.
std::string runServer(const flags& flags, std::string_view input) {
  FakeBackend& fake = backend();
  static const char* kLists[] = {R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})", nullptr, "5",
                                 "{\"tools\":["};
  if (flags.ToolsList == 1) {
    fake.SetReply("tools/list", Reply::Status(500, "down"));
  } else if (flags.ToolsList == 3) {
    fake.SetReply("tools/list", Reply::Body(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"));
  } else {
    fake.SetReply("tools/list", Reply::Result(kLists[flags.ToolsList]));
  }
  if (flags.InitializeFails) {
    fake.SetReply("initialize", Reply::Status(502, "down"));
  } else {
    fake.ClearReply("initialize");
  }

  vexa::mcp::config::Config cfg;
  cfg.APIURL = fake.URL();
  cfg.AppURL = fake.URL();
  cfg.ConfigDir = "/nonexistent/vexa";
  cfg.CredentialsPath = "/nonexistent/vexa/credentials.json";

  // Standard input is a pipe fed by a thread of its own, as a host would feed it.
  auto pipe = *vexa::platform::MakePipe();
  std::thread feeder([&] {
    (void)vexa::platform::WritePipe(pipe.Write, input);
    vexa::platform::ClosePipe(pipe.Write);
  });
  std::string out;
  unsigned counter = 0;
  server::IO io;
  io.Input = pipe.Read;
  io.Read = [&](char* buf, size_t size) { return vexa::platform::ReadPipe(pipe.Read, buf, std::min(size, flags.Chunk)); };
  io.Write = [&](std::span<const std::string_view> parts) -> vexa::Result<void> {
    for (auto p : parts) out.append(p);
    return {};
  };
  io.Random = [&](unsigned char* buf, size_t size) {
    for (size_t i = 0; i < size; ++i) buf[i] = static_cast<unsigned char>(counter++);
    return true;
  };

  std::mutex hooks_mu;
  int looks = 0;
  server::Hooks hooks;
  hooks.Resolve =
      [&](const vexa::mcp::config::Config&, const std::shared_ptr<vexa::auth::Provider>& current,
          vexa::platform::FileStamp*) -> vexa::Result<std::shared_ptr<vexa::auth::Provider>> {
    if (current) return current;
    std::lock_guard lock(hooks_mu);
    const bool present = flags.SignedIn || (flags.Appear && looks > 0);
    ++looks;
    if (!present) return vexa::Fail(vexa::Error(vexa::auth::ErrNotAuthenticated));
    return vexa::auth::NewAPIKeyProvider(FakeBackend::kTestAPIKey, "VEXA_API_KEY");
  };
  hooks.StoredAccount = [](const vexa::mcp::config::Config&, vexa::auth::Provider&) {
    return std::string("director@example.com");
  };
  hooks.LoadPlaybook = [](const vexa::Context&, const vexa::mcp::config::Config&,
                          std::shared_ptr<vexa::auth::Provider>, std::shared_ptr<vexa::http::Client>) {
    return std::string("Fuzz playbook.");
  };

  {
    server::Server srv(cfg, std::move(io), std::move(hooks));
    srv.StartUp(vexa::Context::Background());
    FUZZ_CHECK(srv.Serve(vexa::Context::Background()).has_value());
  }
  feeder.join();
  vexa::platform::ClosePipe(pipe.Read);
  return out;
}

// ---- The oracle ----

// The id text each input line is owed an answer for ("null" for a line that
// is not a message), in input order. Under the one revision that has batches
// (the last initialize decides), a batch's elements are owed theirs.
std::vector<std::string> owedAnswers(std::string_view input) {
  std::vector<std::string> owed;
  bool batches = false;
  // What one message is owed; false when it is not a message at all.
  auto owe = [&](std::string_view text, bool in_batch) {
    std::string jsonrpc, id, method, params;
    bool has_id = false;
    auto r = vexa::json::DecodeObject(text, {{"jsonrpc", vexa::json::FieldKind::kString, &jsonrpc},
                                             {"id", vexa::json::FieldKind::kRaw, &id, &has_id},
                                             {"method", vexa::json::FieldKind::kString, &method},
                                             {"params", vexa::json::FieldKind::kRaw, &params}});
    if (!r || (in_batch && text.front() != '{')) return false;
    if (!has_id) return true;
    owed.push_back(id);
    if (method == "initialize" && !in_batch) {
      std::string requested;
      (void)vexa::json::DecodeObject(params.empty() ? "null" : params,
                                     {{"protocolVersion", vexa::json::FieldKind::kString, &requested}});
      batches = server::AcceptsBatches(server::ChooseRevision(requested).Answer);
    }
    return true;
  };
  size_t pos = 0;
  while (pos < input.size()) {
    size_t lf = input.find('\n', pos);
    if (lf == std::string_view::npos) lf = input.size();
    std::string_view line = input.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (batches && vexa::jsonrpc::IsBatch(line)) {
      auto elements = server::splitBatch(line);
      if (!elements || elements->empty()) {
        owed.emplace_back("null");
        continue;
      }
      for (const auto& e : *elements) {
        if (!owe(e, true)) owed.emplace_back("null");
      }
      continue;
    }
    if (!owe(line, false)) owed.emplace_back("null");
  }
  return owed;
}

// Checks one message and returns the id it answers, or "" for a notification.
std::string checkMessage(std::string_view line) {
  FUZZ_CHECK(vexa::json::Validate(line).has_value());
  FUZZ_CHECK(vexa::fuzz::IsCompactAndHTMLSafe(line));
  FUZZ_CHECK(vexa::fuzz::IsValidUTF8(line));
  FUZZ_CHECK(line.starts_with("{"));
  std::string jsonrpc, id, method, result, error;
  bool has_id = false, has_method = false, has_result = false, has_error = false;
  FUZZ_CHECK(
      vexa::json::DecodeObject(line, {{"jsonrpc", vexa::json::FieldKind::kRaw, &jsonrpc},
                                      {"id", vexa::json::FieldKind::kRaw, &id, &has_id},
                                      {"method", vexa::json::FieldKind::kRaw, &method, &has_method},
                                      {"result", vexa::json::FieldKind::kRaw, &result, &has_result},
                                      {"error", vexa::json::FieldKind::kRaw, &error, &has_error}}));
  FUZZ_CHECK(jsonrpc == "\"2.0\"");
  if (has_method) {
    FUZZ_CHECK(!has_id && !has_result && !has_error);
    FUZZ_CHECK(method.starts_with("\"notifications/"));
    return "";
  }
  FUZZ_CHECK(has_id);
  FUZZ_CHECK(has_result != has_error);
  if (has_error) {
    auto err = nlohmann::json::parse(error, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(err.is_object() && err.size() == 2);
    FUZZ_CHECK(err.contains("code") && err["code"].is_number_integer());
    FUZZ_CHECK(err.contains("message") && err["message"].is_string());
    FUZZ_CHECK(!err["message"].get<std::string>().empty());
  }
  return id;
}

// Checks one output line: a message, or the array that answers a batch.
std::vector<std::string> checkLine(std::string_view line) {
  if (!line.starts_with("[")) return {checkMessage(line)};
  std::vector<std::string_view> parts;
  FUZZ_CHECK(vexa::json::DecodeArray(line, &parts).has_value());
  FUZZ_CHECK(!parts.empty());
  std::vector<std::string> ids;
  for (auto part : parts) {
    ids.push_back(checkMessage(part));
    FUZZ_CHECK(!ids.back().empty());  // no notification inside a batch's answer
  }
  return ids;
}

bool g_quiet_log = [] {
  // Debug level so the log lines are formatted too, then dropped.
  vexa::log::Configure("debug");
  vexa::log::SetSinkForTesting([](std::string_view) {});
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const flags flags = decodeFlags(data[0]);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string out = runServer(flags, input);

  FUZZ_CHECK(out.empty() || out.back() == '\n');
  std::map<std::string, int> answered;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t lf = out.find('\n', pos);
    for (const auto& id : checkLine(std::string_view(out).substr(pos, lf - pos))) {
      if (!id.empty()) ++answered[id];
    }
    pos = lf + 1;
  }
  std::map<std::string, int> owed;
  for (auto& id : owedAnswers(input)) ++owed[id];
  FUZZ_CHECK(answered == owed);
  return 0;
}
