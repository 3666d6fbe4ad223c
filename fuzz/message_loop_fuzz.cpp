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
// all), "wait" waits up to 5 ms for a cancellation; anything else succeeds.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "mcp/internal/server/server.h"
#include "shared/auth/errors.h"
#include "shared/json/raw.h"
#include "shared/log/log.h"

namespace {

using namespace std::chrono_literals;

struct Flags {
  bool signed_in = false;  // credentials at start
  bool appear = false;     // credentials appear after the first look
  size_t chunk = 1;        // bytes per read of standard input
  int tools_list = 0;      // 0 a list, 1 an error, 2 the result 5, 3 invalid JSON
  bool initialize_fails = false;
};

Flags decodeFlags(unsigned char b) {
  static constexpr size_t kChunks[] = {1, 7, 64, 65536};
  Flags f;
  f.signed_in = (b & 1) != 0;
  f.appear = (b & 2) != 0;
  f.chunk = kChunks[(b >> 2) & 3];
  f.tools_list = (b >> 4) & 3;
  f.initialize_fails = (b & 64) != 0;
  return f;
}

// ---- The fake backend and the adapter (the only part that knows the server's interface) ----

namespace server = vexa::mcp::server;

class fakeBackend : public server::Backend {
 public:
  explicit fakeBackend(Flags flags) : flags_(flags) {}

  vexa::Result<std::string> Initialize(const vexa::Context&) override {
    if (flags_.initialize_fails)
      return vexa::Fail(vexa::Error::New("Cannot reach VEXA backend (fake)."));
    return std::string(R"({"protocolVersion":"2024-11-05","capabilities":{}})");
  }

  vexa::Result<std::string> ListToolsRaw(const vexa::Context&) override {
    switch (flags_.tools_list) {
      case 0:
        return std::string(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})");
      case 1:
        return vexa::Fail(vexa::Error::New("VEXA backend returned HTTP 500."));
      case 2:
        return std::string("5");
      default:
        return std::string("{\"tools\":[");
    }
  }

  vexa::Result<std::string> CallTool(const vexa::Context& ctx, std::string_view name,
                                     std::string_view arguments) override {
    if (name == "echo") return std::string(arguments);
    if (name == "fail") {
      auto text = vexa::json::DecodeString(arguments);
      return vexa::Fail(vexa::Error::New(text ? *text : std::string(arguments)));
    }
    if (name == "bytes") {
      auto text = vexa::json::DecodeString(arguments);
      return text ? *text : std::string(arguments);
    }
    if (name == "wait" && !ctx.SleepFor(5ms))
      return vexa::Fail(vexa::Error::New("Request cancelled."));
    return std::string(R"({"content":[{"type":"text","text":"ok"}]})");
  }

 private:
  Flags flags_;
};

// Runs the server over `input`, read `flags.chunk` bytes at a time, and
// returns everything it wrote to standard output.
std::string runServer(const Flags& flags, std::string_view input) {
  vexa::mcp::config::Config cfg;
  cfg.APIURL = "http://127.0.0.1:9";
  cfg.AppURL = "http://127.0.0.1:9";
  cfg.ConfigDir = "/nonexistent/vexa";
  cfg.CredentialsPath = "/nonexistent/vexa/credentials.json";

  size_t pos = 0;
  std::mutex out_mu;
  std::string out;
  unsigned counter = 0;
  server::IO io;
  io.read = [&](char* buf, size_t size) -> vexa::Result<size_t> {
    const size_t n = std::min({size, flags.chunk, input.size() - pos});
    std::memcpy(buf, input.data() + pos, n);
    pos += n;
    return n;
  };
  io.write = [&](std::string_view data) -> vexa::Result<void> {
    std::lock_guard lock(out_mu);
    out.append(data);
    return {};
  };
  io.random = [&](unsigned char* buf, size_t size) {
    for (size_t i = 0; i < size; ++i) buf[i] = static_cast<unsigned char>(counter++);
    return true;
  };

  std::mutex hooks_mu;
  int looks = 0;
  server::Hooks hooks;
  hooks.resolve =
      [&](const vexa::mcp::config::Config&) -> vexa::Result<std::shared_ptr<vexa::auth::Provider>> {
    std::lock_guard lock(hooks_mu);
    const bool present = flags.signed_in || (flags.appear && looks > 0);
    ++looks;
    if (!present) return vexa::Fail(vexa::Error(vexa::auth::ErrNotAuthenticated));
    return vexa::auth::NewAPIKeyProvider("vexa-fuzz-key-0123456789", "VEXA_API_KEY");
  };
  hooks.newBackend = [&](const vexa::mcp::config::Config&, std::shared_ptr<vexa::auth::Provider>) {
    return std::make_shared<fakeBackend>(flags);
  };
  hooks.storedAccount = [](const vexa::mcp::config::Config&, vexa::auth::Provider&) {
    return std::string("director@example.com");
  };
  hooks.loadPlaybook = [](const vexa::Context&, const vexa::mcp::config::Config&,
                          std::shared_ptr<vexa::auth::Provider>) {
    return std::string("Fuzz playbook.");
  };

  server::Server srv(cfg, std::move(io), std::move(hooks));
  FUZZ_CHECK(srv.run(vexa::Context::Background()).has_value());
  return out;
}

// ---- The oracle ----

// The id text each input line is owed an answer for ("null" for a line that
// is not a message), in input order.
std::vector<std::string> owedAnswers(std::string_view input) {
  std::vector<std::string> owed;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t lf = input.find('\n', pos);
    if (lf == std::string_view::npos) lf = input.size();
    std::string_view line = input.substr(pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string jsonrpc, id, method, params;
    bool has_id = false;
    auto r = vexa::json::DecodeObject(line, {{"jsonrpc", vexa::json::FieldKind::kString, &jsonrpc},
                                             {"id", vexa::json::FieldKind::kRaw, &id, &has_id},
                                             {"method", vexa::json::FieldKind::kString, &method},
                                             {"params", vexa::json::FieldKind::kRaw, &params}});
    if (!r) {
      owed.emplace_back("null");
    } else if (has_id) {
      owed.push_back(id);
    }
  }
  return owed;
}

// Checks one output line and returns the id it answers, or "" for a notification.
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

bool quietLog = [] {
  // Debug level so the log lines are formatted too, then dropped.
  vexa::log::Configure("debug");
  vexa::log::SetSinkForTesting([](std::string_view) {});
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Flags flags = decodeFlags(data[0]);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string out = runServer(flags, input);

  FUZZ_CHECK(out.empty() || out.back() == '\n');
  std::map<std::string, int> answered;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t lf = out.find('\n', pos);
    const std::string id = checkMessage(std::string_view(out).substr(pos, lf - pos));
    pos = lf + 1;
    if (!id.empty()) ++answered[id];
  }
  std::map<std::string, int> owed;
  for (auto& id : owedAnswers(input)) ++owed[id];
  FUZZ_CHECK(answered == owed);
  return 0;
}
