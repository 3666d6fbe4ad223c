// `vexa-mcp serve` on a network with a round trip of 100 ms (the fault relay,
// testing/fault_relay.h, delays each byte by half of it each way), against the
// HTTP/2 TLS backend (testing/h2_backend.mjs): as the backend serves h2, as it
// serves h2 but closes connections idle for 60 s (as load balancers do), and
// as it serves HTTP/1.1 only. For each, in round trips of the injected delay
// and in new connections the relay saw:
//   - spawn to the host's initialize answered (start-up: initialize and the
//     playbook with the backend),
//   - the first tools/list, a warm tools/call (the median of five),
//   - bursts of 4 and 16 calls sent at once (until the last is answered),
//   - a call after 70 s idle,
//   - a call on a connection whose path died (black-holed: no FIN, no RST), in
//     seconds to its answer, and the call after it.
// The relay's TCP handshake is answered by the kernel at once, so on a real
// network each new connection costs one round trip more than measured here.
//
// Usage: vexa_serve_network --serve <vexa-mcp> [--baseline <vexa-mcp>]
//                           [--rtt-ms 100] [--idle-s 70]
// Linux only (the black hole is a Linux socket filter); needs Node.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/process.h"
#include "testing/fault_relay.h"
#include "testing/node_backend.h"

namespace {

using steadyClock = std::chrono::steady_clock;
using nlohmann::json;
using vexa::testing::FaultRelay;
using vexa::testing::NodeBackend;

double ms(steadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A `vexa-mcp serve` child spoken to line by line.
class serveChild {
 public:
  serveChild(const std::string& binary, const std::string& url, const std::string& ca_file) {
    std::filesystem::create_directories(config_);
    vexa::platform::ProcessOptions opts;
    opts.Argv = {binary, "serve"};
    opts.Env = std::vector<std::string>{
        "VEXA_API_URL=" + url,        std::string("VEXA_API_KEY=") + NodeBackend::kAPIKey,
        "VEXA_CONFIG_DIR=" + config_, "VEXA_LOG_LEVEL=error",
        "SSL_CERT_FILE=" + ca_file,   "HOME=/tmp",
        "PATH=/usr/bin:/bin"};
    opts.In = opts.Out = vexa::platform::Stdio::kPipe;
    opts.Err = vexa::platform::Stdio::kNull;
    started_ = steadyClock::now();
    child_ = std::move(*vexa::platform::Child::Spawn(opts));
  }
  ~serveChild() {
    child_.CloseStdin();
    if (!child_.Wait(std::chrono::seconds(30))) child_.Kill();
    std::error_code ec;
    std::filesystem::remove_all(config_, ec);
  }
  steadyClock::time_point Started() const { return started_; }
  void Send(int id, const std::string& method, const json& params = nullptr) {
    json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    (void)child_.Write(r.dump() + "\n");
  }
  // The answer to `id`, waiting at most `limit`; other answers are kept.
  std::optional<json> Wait(int id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = steadyClock::now() + limit;
    for (;;) {
      if (auto it = answers_.find(id); it != answers_.end()) return it->second;
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto msg = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer())
          answers_[msg["id"]] = msg;
        continue;
      }
      if (steadyClock::now() > until) return std::nullopt;
      bool eof = false;
      auto r = child_.Read(1, std::chrono::milliseconds(50), &eof);
      if (!r || eof) return std::nullopt;
      buf_ += *r;
    }
  }

 private:
  std::string config_ = fmt::format("/tmp/vexa-bench-network-{}-{}", ::getpid(), next_++);
  static inline int next_ = 0;
  vexa::platform::Child child_;
  steadyClock::time_point started_;
  std::string buf_;
  std::map<int, json> answers_;
};

bool succeeded(const std::optional<json>& answer) {
  return answer && (*answer)["result"].is_object() && !(*answer)["result"].value("isError", false);
}

// One row's figures: round trips (or seconds), new connections, and whether it worked.
struct cell {
  double Value = -1;
  int Connections = -1;
  bool Ok = false;
};

struct column {
  std::string Name;
  std::map<std::string, cell> Cells;
  int Handshakes = -1, Resumed = -1;  // the backend's TLS connections, and of them resumed
};

const std::vector<std::string> kRows = {
    "spawn to initialize answered",
    "first tools/list",
    "warm tools/call (median of 5)",
    "burst of 4 calls",
    "burst of 16 calls",
    "call after idle",
    "answer on a dropped connection (s)",
    "the call after it",
};

column measure(const std::string& name, const std::string& binary,
               NodeBackend::Options backend_options, std::chrono::milliseconds rtt,
               std::chrono::seconds idle) {
  column col{name, {}};
  auto backend = NodeBackend::Start(backend_options);
  if (!backend) {
    fmt::print(stderr, "{}: {}\n", name, backend.error().Message());
    return col;
  }
  FaultRelay relay((*backend)->Port(), rtt / 2);
  const double trip = static_cast<double>(rtt.count());
  int id = 0;
  serveChild serve(binary, relay.URL("https"), (*backend)->CAFile().string());
  int seen = 0;
  auto record = [&](const std::string& row, steadyClock::time_point t0, bool ok) {
    const int before = seen;
    seen = relay.Connections();
    col.Cells[row] = cell{ms(steadyClock::now() - t0) / trip, seen - before, ok};
  };

  serve.Send(++id, "initialize", {{"protocolVersion", "2024-11-05"}});
  record(kRows[0], serve.Started(), succeeded(serve.Wait(id)));

  auto t0 = steadyClock::now();
  serve.Send(++id, "tools/list");
  record(kRows[1], t0, succeeded(serve.Wait(id)));

  const json echo = {{"name", "echo"}, {"arguments", json::object()}};
  std::vector<double> warm;
  bool warm_ok = true;
  const int warm_before = relay.Connections();
  for (int i = 0; i < 5; ++i) {
    t0 = steadyClock::now();
    serve.Send(++id, "tools/call", echo);
    warm_ok = succeeded(serve.Wait(id)) && warm_ok;
    warm.push_back(ms(steadyClock::now() - t0) / trip);
  }
  std::sort(warm.begin(), warm.end());
  seen = relay.Connections();
  col.Cells[kRows[2]] = cell{warm[2], seen - warm_before, warm_ok};

  for (const auto& [row, n] : {std::pair{kRows[3], 4}, std::pair{kRows[4], 16}}) {
    t0 = steadyClock::now();
    const int first = id + 1;
    for (int i = 0; i < n; ++i) serve.Send(++id, "tools/call", echo);
    bool ok = true;
    for (int i = first; i <= id; ++i) ok = succeeded(serve.Wait(i)) && ok;
    record(row, t0, ok);
  }

  std::this_thread::sleep_for(idle);
  t0 = steadyClock::now();
  serve.Send(++id, "tools/call", echo);
  record(kRows[5], t0, succeeded(serve.Wait(id)));

  // The path dies under the kept connection(s); the next call goes out on one.
  relay.BlackHoleEstablished();
  t0 = steadyClock::now();
  serve.Send(++id, "tools/call", echo);
  auto lost = serve.Wait(id, std::chrono::seconds(150));
  const double seconds = lost ? ms(steadyClock::now() - t0) / 1000 : -1;
  const int before = seen;
  seen = relay.Connections();
  // It is answered (with the message that the call may or may not have run).
  col.Cells[kRows[6]] = cell{seconds, seen - before, lost.has_value()};
  t0 = steadyClock::now();
  serve.Send(++id, "tools/call", echo);
  record(kRows[7], t0, succeeded(serve.Wait(id)));
  auto stats = (*backend)->Stats();
  if (stats.is_object()) {
    col.Handshakes = stats.value("connections", -1);
    col.Resumed = stats.value("resumed", -1);
  }
  return col;
}

std::string cellText(const std::string& row, const cell& c) {
  if (c.Value < 0) return "-";
  const std::string v =
      row == kRows[6] ? fmt::format("{:.1f} s", c.Value) : fmt::format("{:.2f}", c.Value);
  return fmt::format("{} / {}{}", v, c.Connections, c.Ok ? "" : " FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string serve, baseline;
  int rtt_ms = 100, idle_s = 70;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--serve") serve = argv[i + 1];
    if (flag == "--baseline") baseline = argv[i + 1];
    if (flag == "--rtt-ms") rtt_ms = std::stoi(argv[i + 1]);
    if (flag == "--idle-s") idle_s = std::stoi(argv[i + 1]);
  }
  if (serve.empty()) {
    fmt::print(
        stderr,
        "usage: {} --serve <vexa-mcp> [--baseline <vexa-mcp>] [--rtt-ms 100] [--idle-s 70]\n",
        argv[0]);
    return 2;
  }
  if (!NodeBackend::NodePath()) {
    fmt::print(stderr, "network table: node is not installed (scripts/install-deps.sh --node)\n");
    return 0;
  }
  const auto rtt = std::chrono::milliseconds(rtt_ms);
  const auto idle = std::chrono::seconds(idle_s);
  struct Plan {
    std::string name, binary;
    NodeBackend::Options options;
  };
  std::vector<Plan> plans;
  auto add = [&](const std::string& who, const std::string& binary) {
    plans.push_back({who + "h2", binary, {}});
    plans.push_back({who + "h2, idle closed at 60 s",
                     binary,
                     {.H2 = true, .IdleClose = std::chrono::seconds(60)}});
    plans.push_back({who + "HTTP/1.1, idle closed at 60 s",
                     binary,
                     {.H2 = false, .IdleClose = std::chrono::seconds(60)}});
  };
  add("", serve);
  if (!baseline.empty()) add("before: ", baseline);
  // The columns run at once: at a round trip of 100 ms the little CPU each
  // takes does not move its figures, and the idle minute is spent only once.
  std::vector<column> cols(plans.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < plans.size(); ++i) {
    threads.emplace_back(
        [&, i] { cols[i] = measure(plans[i].name, plans[i].binary, plans[i].options, rtt, idle); });
  }
  for (auto& t : threads) t.join();

  fmt::print(
      "\nnetwork: round trip {} ms (the relay delays each byte {} ms each way); "
      "each cell: round trips / new connections\n",
      rtt_ms, rtt_ms / 2);
  std::string head = fmt::format("| {:<36} |", "");
  for (const auto& c : cols) head += fmt::format(" {:>24} |", c.Name);
  fmt::print("{}\n|{}|", head, std::string(38, '-'));
  for (size_t i = 0; i < cols.size(); ++i) fmt::print("{}|", std::string(26, '-'));
  fmt::print("\n");
  for (const auto& row : kRows) {
    std::string line = fmt::format(
        "| {:<36} |", row == kRows[5] ? fmt::format("call after {} s idle", idle_s) : row);
    for (const auto& c : cols) {
      auto it = c.Cells.find(row);
      line += fmt::format(" {:>24} |", it == c.Cells.end() ? "-" : cellText(row, it->second));
    }
    fmt::print("{}\n", line);
  }

  std::string tls = fmt::format("| {:<36} |", "TLS connections: resumed / all");
  for (const auto& c : cols)
    tls += fmt::format(" {:>24} |", fmt::format("{} / {}", c.Resumed, c.Handshakes));
  fmt::print("{}\n", tls);

  // Against the goals, for this build against the h2 backend.
  const auto& h2 = cols[0].Cells;
  auto figures = [&](const std::string& row) { return h2.count(row) ? h2.at(row) : cell{}; };
  auto goal = [](const std::string& what, bool met, const std::string& detail) {
    fmt::print("{} {:<58} {}\n", met ? "met " : "MISS", what, detail);
  };
  fmt::print("\n");
  const cell warm = figures(kRows[2]), list = figures(kRows[1]), b16 = figures(kRows[4]),
             lost = figures(kRows[6]), after = figures(kRows[7]);
  goal("warm call <= 1.2 round trips", warm.Ok && warm.Value <= 1.2,
       fmt::format("{:.2f}", warm.Value));
  goal("first tools/list <= 1.5 round trips, no new connection",
       list.Ok && list.Value <= 1.5 && list.Connections == 0,
       fmt::format("{:.2f} / {}", list.Value, list.Connections));
  goal("burst of 16 <= 1.5 round trips, at most 1 new connection (h2)",
       b16.Ok && b16.Value <= 1.5 && b16.Connections <= 1,
       fmt::format("{:.2f} / {}", b16.Value, b16.Connections));
  goal("dropped connection answered within 30 s, the next call works",
       lost.Ok && lost.Value <= 30 && after.Ok,
       fmt::format("{:.1f} s, next {}", lost.Value, after.Ok ? "works" : "FAILED"));
  return 0;
}
