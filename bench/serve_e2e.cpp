// End-to-end figures for `vexa-mcp serve`, side by side with its floors, in one
// run on one loopback backend (this machine is shared and noisy, so only
// figures taken together compare):
//   - direct: the same tools/call made straight to the backend on one
//     keep-alive HTTP connection, the floor for latency;
//   - floor: a minimal single-threaded C bridge (floor-forwarder.c, built with
//     cc -O2), the floor for a native bridge;
//   - serve: `vexa-mcp serve`.
// For each bridge: spawn to initialize answered, CPU and system calls per
// sequential echo, added latency, a 1 MiB relay, 64 calls in flight (calls/s,
// the bridge's CPU per call, and the CPU of bridge, backend and client
// together per call), how soon a cancelled call's HTTP request is aborted, and
// peak memory. Linux only: it reads /proc and counts system calls with strace.
//
// Usage: vexa_serve_e2e --serve <vexa-mcp> [--floor <floor-forwarder>] [--calls N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/process.h"
#include "testing/fake_backend.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexa::testing::FakeBackend;
using vexa::testing::FakeTool;
using vexa::testing::Reply;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU time of every thread of process `pid` so far, in milliseconds (from the
// scheduler's nanosecond counters, not the 10 ms ticks of /proc/PID/stat).
double CpuMs(int pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(ReadFile(task.path().string() + "/schedstat"));
    double run = 0;
    in >> run;
    ns += run;
  }
  return ns / 1e6;
}

long StatusField(int pid, std::string_view name) {
  std::istringstream in(ReadFile(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string CallBody(int id, const std::string& tool) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{{}}}}}})",
                     id, tool);
}

// The same request a bridge sends, made directly with one reused handle.
class Direct {
 public:
  explicit Direct(const std::string& url) : h_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    headers_ = curl_slist_append(headers_, "accept: application/json");
    headers_ = curl_slist_append(headers_, (std::string("x-api-key: ") + FakeBackend::kTestAPIKey).c_str());
    url_ = url + "/mcp";
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply_);
  }
  ~Direct() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  std::vector<double> Calls(const std::string& tool, int n) {
    const std::string body = CallBody(1, tool);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      reply_.clear();
      auto t0 = Clock::now();
      curl_easy_perform(h_);
      times.push_back(Ms(Clock::now() - t0));
    }
    return times;
  }

 private:
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string reply_;
};

// A bridge under test: a child speaking MCP on its stdin and stdout.
class Bridge {
 public:
  Bridge(std::string name, std::string binary, std::vector<std::string> args, const std::string& url)
      : name_(std::move(name)) {
    vexa::platform::ProcessOptions opts;
    opts.argv = {std::move(binary)};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = std::vector<std::string>{"VEXA_API_URL=" + url, std::string("VEXA_API_KEY=") + FakeBackend::kTestAPIKey,
                                        "VEXA_CONFIG_DIR=/tmp/vexa-bench-config", "VEXA_LOG_LEVEL=error",
                                        "HOME=/tmp", "PATH=/usr/bin:/bin"};
    // Allocator settings can be tried without rebuilding.
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) opts.env->push_back(std::string("GLIBC_TUNABLES=") + tunables);
    opts.in = opts.out = vexa::platform::Stdio::kPipe;
    opts.err = vexa::platform::Stdio::kNull;
    started_ = Clock::now();
    child_ = std::move(*vexa::platform::Child::Spawn(opts));
  }
  const std::string& name() const { return name_; }
  int Pid() const { return child_.Pid(); }
  void Send(const std::string& line) { (void)child_.Write(line + "\n"); }
  // The next line from the bridge (empty after 30 s or at its end).
  std::string Line() {
    auto until = Clock::now() + std::chrono::seconds(30);
    size_t scanned = 0;
    for (;;) {
      if (auto nl = buf_.find('\n', scanned); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      scanned = buf_.size();
      if (Clock::now() > until) return "";
      bool eof = false;
      auto r = child_.Read(1, std::chrono::milliseconds(100), &eof);
      if (!r || eof) return "";
      buf_ += *r;
    }
  }
  // Time from spawning to the initialize answer.
  double Initialize() {
    Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
    Line();
    return Ms(Clock::now() - started_);
  }
  std::vector<double> Calls(const std::string& tool, int n, int* id) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      Send(CallBody((*id)++, tool));
      Line();
      times.push_back(Ms(Clock::now() - t0));
    }
    return times;
  }
  double Cpu() const { return CpuMs(Pid()); }
  long PeakKiB() const { return StatusField(Pid(), "VmHWM:"); }
  // What the process holds for itself: heap, stacks and relocated data. The
  // rest of its resident set is the program's and libraries' file pages,
  // which the page cache shares with every other process running them.
  long PrivateKiB() const { return StatusField(Pid(), "RssAnon:"); }
  int Finish() {
    child_.CloseStdin();
    return child_.Wait(std::chrono::seconds(30)).value_or(-1);
  }

 private:
  std::string name_;
  vexa::platform::Child child_;
  Clock::time_point started_;
  std::string buf_;
};

// Sends `n` echo calls keeping `window` in flight and reads every answer;
// returns how many were answered.
int InFlight(Bridge& b, int n, int window, int first_id) {
  int sent = 0, answered = 0;
  for (; sent < window && sent < n; ++sent) b.Send(CallBody(first_id + sent, "echo"));
  while (answered < n) {
    if (b.Line().empty()) break;
    ++answered;
    if (sent < n) b.Send(CallBody(first_id + sent++, "echo"));
  }
  return answered;
}

// System calls the bridge makes over `n` echo calls (`window` in flight),
// counted by strace attached for that stretch only: per call, in all and the
// commonest kinds.
std::pair<double, std::string> SyscallsPerCall(Bridge& b, int n, int window, int* id) {
  const std::string out = fmt::format("/tmp/vexa-bench-strace-{}.txt", b.Pid());
  vexa::platform::ProcessOptions opts;
  opts.argv = {"/usr/bin/strace", "-f", "-c", "-o", out, "-p", std::to_string(b.Pid())};
  opts.out = opts.err = vexa::platform::Stdio::kNull;
  auto tracer = vexa::platform::Child::Spawn(opts);
  if (!tracer) return {-1, "strace unavailable"};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached to every thread
  if (window == 1) {
    b.Calls("echo", n, id);
  } else {
    InFlight(b, n, window, *id);
    *id += n;
  }
  ::kill(tracer->Pid(), SIGINT);  // detaches and writes the summary
  tracer->Wait(std::chrono::seconds(10));
  std::istringstream in(ReadFile(out));
  std::remove(out.c_str());
  std::string line;
  std::vector<std::pair<long, std::string>> kinds;
  long total = -1;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> cols((std::istream_iterator<std::string>(f)), std::istream_iterator<std::string>());
    if (cols.size() < 5 || cols[0] == "%" || cols[0].starts_with("-")) continue;
    const long calls = std::atol(cols[3].c_str());
    if (cols.back() == "total") {
      total = calls;
    } else {
      kinds.emplace_back(calls, cols.back());
    }
  }
  std::sort(kinds.rbegin(), kinds.rend());
  std::string top;
  for (size_t i = 0; i < kinds.size() && i < 6; ++i) {
    top += fmt::format("{}{} {:.1f}", i ? ", " : "", kinds[i].second, static_cast<double>(kinds[i].first) / n);
  }
  return {static_cast<double>(total) / n, top};
}

// A backend that answers start-up calls and holds every tools/call until its
// client goes away, noting when: how soon a cancel reaches the HTTP request.
class HangingBackend {
 public:
  HangingBackend() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~HangingBackend() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Waits (bounded) until a tools/call is held; then until its client left.
  bool WaitHeld() { return WaitFor([&] { return held_.load(); }); }
  std::optional<Clock::time_point> WaitAborted() {
    if (!WaitFor([&] { return aborted_.load(); })) return std::nullopt;
    std::lock_guard lock(mu_);
    return aborted_at_;
  }

 private:
  template <typename F>
  bool WaitFor(F done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
  void Accept() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      if (auto at = in.find("ontent-Length: "); at != std::string::npos && at < head_end) {
        length = std::stoul(in.substr(at + 15));
      } else if (auto lc = in.find("ontent-length: "); lc != std::string::npos && lc < head_end) {
        length = std::stoul(in.substr(lc + 15));
      }
      while (in.size() < head_end + 4 + length) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return (void)::close(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string body = in.substr(head_end + 4, length);
      in.erase(0, head_end + 4 + length);
      if (body.find("tools/call") != std::string::npos) {
        held_ = true;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 100) == 0 && !stop_) {
        }
        {
          std::lock_guard lock(mu_);
          aborted_at_ = Clock::now();
        }
        aborted_ = true;
        ::close(fd);
        return;
      }
      std::string reply = body.find("initialize") != std::string::npos
                              ? R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05"}})"
                              : R"({"error":"not here"})";
      const int status = body.find("initialize") != std::string::npos ? 200 : 404;
      std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                    status, reply.size(), reply);
      if (::write(fd, out.data(), out.size()) < 0) return (void)::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> aborted_{false};
  Clock::time_point aborted_at_;
};

struct Figures {
  double startup_ms = 0;
  double cpu_seq_us = 0;
  double syscalls = 0;
  std::string syscall_kinds;
  double syscalls_inflight = 0;
  std::string syscall_kinds_inflight;
  double median_ms = 0;
  double big_ms = 0;
  double cpu_big_ms = 0;
  double rate = 0;
  double cpu_inflight_us = 0;
  double cpu_all_inflight_us = 0;
  double cancel_ms = -1;
  double peak_mb = 0;
  double started_mb = 0;
  double started_private_mb = 0;
  double end_private_mb = 0;
};

struct Contender {
  std::string name, binary;
  std::vector<std::string> args;
};

std::string Row(const std::string& label, const std::vector<std::string>& cells) {
  std::string row = fmt::format("| {:<44} |", label);
  for (const auto& c : cells) row += fmt::format(" {:>14} |", c);
  return row + "\n";
}

std::string F(double v, int digits = 3) { return fmt::format("{:.{}f}", v, digits); }

}  // namespace

int main(int argc, char** argv) {
  std::string serve, floor;
  int calls = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--serve") serve = argv[i + 1];
    if (flag == "--floor") floor = argv[i + 1];
    if (flag == "--calls") calls = std::stoi(argv[i + 1]);
  }
  if (serve.empty()) {
    fmt::print(stderr, "usage: {} --serve <vexa-mcp> [--floor <floor-forwarder>] [--calls N]\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  FakeBackend::Options options;
  options.record_requests = false;
  options.threads = 80;
  FakeBackend backend(options);
  const std::string big(1 << 20, 'x');
  backend.SetTools({
      FakeTool{"echo", "answers at once", R"({"type":"object","properties":{}})", {}},
      FakeTool{"big", "a 1 MiB result", R"({"type":"object","properties":{}})",
               [&](const nlohmann::json&) { return Reply::Result(vexa::testing::TextResult(big)); }},
  });

  std::vector<Contender> contenders;
  if (!floor.empty()) contenders.push_back({"C floor", floor, {}});
  contenders.push_back({"vexa-mcp serve", serve, {"serve"}});

  // Start-up: spawn to initialize answered, the median of several spawns.
  std::map<std::string, Figures> figs;
  for (const auto& contender : contenders) {
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
      Bridge b(contender.name, contender.binary, contender.args, backend.URL());
      times.push_back(b.Initialize());
      if (i == 0) {
        figs[contender.name].started_mb = static_cast<double>(b.PeakKiB()) / 1024;
        figs[contender.name].started_private_mb = static_cast<double>(b.PrivateKiB()) / 1024;
      }
      b.Finish();
    }
    figs[contender.name].startup_ms = Median(times);
  }

  std::vector<std::unique_ptr<Bridge>> bridges;
  for (const auto& contender : contenders) {
    bridges.push_back(std::make_unique<Bridge>(contender.name, contender.binary, contender.args, backend.URL()));
    bridges.back()->Initialize();
  }
  Direct direct(backend.URL());

  // Sequential calls, alternating the three in rounds so that drift hits all alike.
  std::vector<int> ids(bridges.size(), 1);
  direct.Calls("echo", 200);
  for (size_t k = 0; k < bridges.size(); ++k) bridges[k]->Calls("echo", 200, &ids[k]);
  std::vector<double> d_small, d_big;
  std::vector<std::vector<double>> small(bridges.size()), bigs(bridges.size());
  std::vector<double> cpu_small(bridges.size()), cpu_big(bridges.size());
  const int kRounds = 10, kPerRound = 200, kBigPerRound = 5;
  for (int round = 0; round < kRounds; ++round) {
    auto d = direct.Calls("echo", kPerRound);
    d_small.insert(d_small.end(), d.begin(), d.end());
    auto db = direct.Calls("big", kBigPerRound);
    d_big.insert(d_big.end(), db.begin(), db.end());
    for (size_t k = 0; k < bridges.size(); ++k) {
      double c0 = bridges[k]->Cpu();
      auto t = bridges[k]->Calls("echo", kPerRound, &ids[k]);
      cpu_small[k] += bridges[k]->Cpu() - c0;
      small[k].insert(small[k].end(), t.begin(), t.end());
      c0 = bridges[k]->Cpu();
      auto tb = bridges[k]->Calls("big", kBigPerRound, &ids[k]);
      cpu_big[k] += bridges[k]->Cpu() - c0;
      bigs[k].insert(bigs[k].end(), tb.begin(), tb.end());
    }
  }
  for (size_t k = 0; k < bridges.size(); ++k) {
    Figures& f = figs[bridges[k]->name()];
    f.cpu_seq_us = 1000 * cpu_small[k] / (kRounds * kPerRound);
    f.median_ms = Median(small[k]);
    f.big_ms = Median(bigs[k]);
    f.cpu_big_ms = cpu_big[k] / (kRounds * kBigPerRound);
    auto [per_call, kinds] = SyscallsPerCall(*bridges[k], 1000, 1, &ids[k]);
    f.syscalls = per_call;
    f.syscall_kinds = kinds;
  }

  // Throughput: 64 calls in flight, each bridge in turn.
  const int in_flight = 64;
  for (size_t k = 0; k < bridges.size(); ++k) {
    Bridge& b = *bridges[k];
    const double cpu0 = b.Cpu(), self0 = CpuMs(getpid());
    auto t0 = Clock::now();
    const int answered = InFlight(b, calls, in_flight, 100000);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Figures& f = figs[b.name()];
    f.rate = answered / seconds;
    const double bridge_ms = b.Cpu() - cpu0;
    f.cpu_inflight_us = 1000 * bridge_ms / answered;
    f.cpu_all_inflight_us = 1000 * (bridge_ms + CpuMs(getpid()) - self0) / answered;
    int id = 1000000;
    auto [per_call, kinds] = SyscallsPerCall(b, 5000, in_flight, &id);
    f.syscalls_inflight = per_call;
    f.syscall_kinds_inflight = kinds;
  }
  for (auto& b : bridges) {
    figs[b->name()].peak_mb = static_cast<double>(b->PeakKiB()) / 1024;
    figs[b->name()].end_private_mb = static_cast<double>(b->PrivateKiB()) / 1024;
  }
  std::vector<int> codes;
  for (auto& b : bridges) codes.push_back(b->Finish());

  // Cancellation: from the cancel leaving here to the backend seeing its request's connection go.
  for (const auto& contender : contenders) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      HangingBackend hang;
      Bridge b(contender.name, contender.binary, contender.args, hang.URL());
      b.Initialize();
      b.Send(CallBody(7, "slow"));
      if (!hang.WaitHeld()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto sent = Clock::now();
      b.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
      auto aborted = hang.WaitAborted();
      if (aborted) times.push_back(Ms(*aborted - sent));
      b.Finish();
    }
    if (!times.empty()) figs[contender.name].cancel_ms = Median(times);
  }

  // The table.
  const Figures& s = figs["vexa-mcp serve"];
  const bool have_floor = !floor.empty();
  const Figures f = have_floor ? figs["C floor"] : Figures{};
  const double direct_ms = Median(d_small), direct_big = Median(d_big);
  std::vector<std::string> head = {"direct call", "C floor", "vexa-mcp serve", "serve / floor"};
  std::string table = Row("measured together, same backend", head);
  table += "|" + std::string(46, '-') + "|" + std::string(4 * 17 - 1, '-') + "|\n";
  auto ratio = [&](double a, double b) { return have_floor && b > 0 ? F(a / b, 2) + "x" : std::string("-"); };
  table += Row("spawn to initialize answered (ms)", {"-", F(f.startup_ms, 2), F(s.startup_ms, 2), ratio(s.startup_ms, f.startup_ms)});
  table += Row("median sequential echo (ms)", {F(direct_ms), F(f.median_ms), F(s.median_ms), ratio(s.median_ms, f.median_ms)});
  table += Row("added median latency over direct (ms)", {"0", F(f.median_ms - direct_ms), F(s.median_ms - direct_ms), "-"});
  table += Row("bridge CPU per sequential echo (us)", {"-", F(f.cpu_seq_us, 1), F(s.cpu_seq_us, 1), ratio(s.cpu_seq_us, f.cpu_seq_us)});
  table += Row("system calls per sequential echo", {"-", F(f.syscalls, 1), F(s.syscalls, 1), ratio(s.syscalls, f.syscalls)});
  table += Row("1 MiB result, median (ms)", {F(direct_big), F(f.big_ms), F(s.big_ms), ratio(s.big_ms, f.big_ms)});
  table += Row("1 MiB result, added over direct (ms)", {"0", F(f.big_ms - direct_big), F(s.big_ms - direct_big), "-"});
  table += Row("bridge CPU per 1 MiB result (ms)", {"-", F(f.cpu_big_ms), F(s.cpu_big_ms), ratio(s.cpu_big_ms, f.cpu_big_ms)});
  table += Row(fmt::format("calls/s, {} in flight", in_flight), {"-", F(f.rate, 0), F(s.rate, 0), ratio(s.rate, f.rate)});
  table += Row("system calls per call, 64 in flight", {"-", F(f.syscalls_inflight, 1), F(s.syscalls_inflight, 1), ratio(s.syscalls_inflight, f.syscalls_inflight)});
  table += Row("bridge CPU per call, 64 in flight (us)", {"-", F(f.cpu_inflight_us, 1), F(s.cpu_inflight_us, 1), ratio(s.cpu_inflight_us, f.cpu_inflight_us)});
  table += Row("all CPU per call, 64 in flight (us)", {"-", F(f.cpu_all_inflight_us, 1), F(s.cpu_all_inflight_us, 1), ratio(s.cpu_all_inflight_us, f.cpu_all_inflight_us)});
  table += Row("cancel to HTTP request aborted (ms)", {"-", f.cancel_ms < 0 ? "-" : F(f.cancel_ms, 2), s.cancel_ms < 0 ? "-" : F(s.cancel_ms, 2), "-"});
  table += Row("memory after initialize / peak (MB)", {"-", F(f.started_mb, 1) + " / " + F(f.peak_mb, 1), F(s.started_mb, 1) + " / " + F(s.peak_mb, 1), ratio(s.peak_mb, f.peak_mb)});
  table += Row("private of it, after init / at the end (MB)", {"-", F(f.started_private_mb, 1) + " / " + F(f.end_private_mb, 1), F(s.started_private_mb, 1) + " / " + F(s.end_private_mb, 1), ratio(s.end_private_mb, f.end_private_mb)});
  fmt::print("{}", table);
  fmt::print("\nsystem calls per echo, commonest: floor: {}\n                                  serve: {}\n",
             have_floor ? f.syscall_kinds : "-", s.syscall_kinds);
  fmt::print("the same, 64 in flight:           floor: {}\n                                  serve: {}\n",
             have_floor ? f.syscall_kinds_inflight : "-", s.syscall_kinds_inflight);
  fmt::print("exit status: {}\n", fmt::join(codes, ", "));

  // Against the goals.
  auto goal = [](const std::string& what, bool met, const std::string& detail) {
    fmt::print("{} {:<52} {}\n", met ? "met " : "MISS", what, detail);
  };
  fmt::print("\n");
  if (have_floor) {
    goal("CPU per sequential echo <= 1.5x the floor's", s.cpu_seq_us <= 1.5 * f.cpu_seq_us, ratio(s.cpu_seq_us, f.cpu_seq_us));
    goal("CPU per echo, 64 in flight <= 1.5x the floor's", s.cpu_inflight_us <= 1.5 * f.cpu_inflight_us,
         ratio(s.cpu_inflight_us, f.cpu_inflight_us));
    goal("calls/s, 64 in flight >= 0.9x the floor's", s.rate >= 0.9 * f.rate, ratio(s.rate, f.rate));
  }
  goal("added median latency <= 0.05 ms", s.median_ms - direct_ms <= 0.05, F(s.median_ms - direct_ms) + " ms");
  goal("1 MiB result <= 1 ms over direct", s.big_ms - direct_big <= 1.0, F(s.big_ms - direct_big) + " ms");
  goal("peak memory < 8 MB", s.peak_mb < 8, F(s.peak_mb, 1) + " MB");
  goal("spawn to initialize answered < 8 ms", s.startup_ms < 8, F(s.startup_ms, 2) + " ms");
  goal("cancelled request aborted within 2 ms", s.cancel_ms >= 0 && s.cancel_ms <= 2, F(s.cancel_ms, 2) + " ms");
  curl_global_cleanup();
  return 0;
}
