#include "testing/node_backend.h"

#include <fmt/format.h>

#include <charconv>

#include "shared/platform/process.h"

namespace vexa::testing {

namespace {

using steadyClock = std::chrono::steady_clock;

// The next line the child writes on stdout within `limit`, or nullopt.
std::optional<std::string> readLine(platform::Child& child, std::string& buffered,
                                    std::chrono::milliseconds limit) {
  const auto until = steadyClock::now() + limit;
  for (;;) {
    if (auto nl = buffered.find('\n'); nl != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      return line;
    }
    if (steadyClock::now() >= until) return std::nullopt;
    bool eof = false;
    auto got = child.Read(1, std::chrono::milliseconds(100), &eof);
    if (!got || eof) return std::nullopt;
    buffered += *got;
  }
}

}  // namespace

std::optional<std::string> NodeBackend::NodePath() {
  auto node = platform::LookPath("node");
  if (!node) return std::nullopt;
  return node->string();
}

Result<std::unique_ptr<NodeBackend>> NodeBackend::Start(Options options) {
  auto node = NodePath();
  if (!node) return Fail(Errorf("node is not installed (scripts/install-deps.sh --node)"));
  std::unique_ptr<NodeBackend> b(new NodeBackend());
  auto ca = TestCA::New();
  if (!ca) return Fail(ca.error());
  auto leaf = ca->Issue(LeafOptions{});
  if (!leaf) return Fail(leaf.error());
  auto files = WriteFiles(*leaf, b->dir_.Path(), "server");
  if (!files) return Fail(files.error());
  b->caFile_ = b->dir_.Path() / "ca.crt";
  if (auto ok = WritePEM(ca->CertPEM(), b->caFile_); !ok) return Fail(ok.error());

  platform::ProcessOptions opts;
  opts.Argv = {*node,       std::string(VEXA_SOURCE_DIR) + "/testing/h2_backend.mjs",
               "--cert",    files->Cert.string(),
               "--key",     files->Key.string(),
               "--api-key", kAPIKey};
  if (!options.H2) opts.Argv.push_back("--http1-only");
  if (options.IdleClose.count() > 0) {
    opts.Argv.push_back("--idle-close");
    opts.Argv.push_back(std::to_string(options.IdleClose.count()));
  }
  opts.In = opts.Out = platform::Stdio::kPipe;
  opts.Err = platform::Stdio::kInherit;
  auto child = platform::Child::Spawn(opts);
  if (!child) return Fail(child.error());
  b->child_ = std::move(*child);
  auto line = readLine(b->child_, b->buffered_, std::chrono::seconds(20));
  constexpr std::string_view kListening = "listening on ";
  if (!line || !line->starts_with(kListening)) {
    return Fail(Errorf("the h2 backend did not start: {}", line.value_or("(no output)")));
  }
  const std::string_view port = std::string_view(*line).substr(kListening.size());
  std::from_chars(port.data(), port.data() + port.size(), b->port_);
  return b;
}

NodeBackend::~NodeBackend() {
  child_.CloseStdin();  // it ends with its input
  if (!child_.Wait(std::chrono::seconds(5))) child_.Kill();
}

nlohmann::json NodeBackend::Stats() {
  if (!child_.Write("stats\n")) return nullptr;
  auto line = readLine(child_, buffered_, std::chrono::seconds(10));
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

int NodeBackend::Connections() {
  auto s = Stats();
  return s.is_object() ? s.value("connections", -1) : -1;
}

int NodeBackend::ToolCalls(const std::string& tool) {
  auto s = Stats();
  if (!s.is_object() || !s["tools"].is_object()) return -1;
  return s["tools"].value(tool, 0);
}

}  // namespace vexa::testing
