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

using clock = std::chrono::steady_clock;
using vexa::testing::FakeBackend;
using vexa::testing::FakeTool;
using vexa::testing::Reply;

double ms(clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU time of every thread of process `pid` so far, in milliseconds (from the
// scheduler's nanosecond counters, not the 10 ms ticks of /proc/PID/stat).
double cpuMs(int pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(readFile(task.path().string() + "/schedstat"));
    double run = 0;
    in >> run;
    ns += run;
  }
  return ns / 1e6;
}

long statusField(int pid, std::string_view name) {
  std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string callBody(int id, const std::string& tool) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{{}}}}}})",
                     id, tool);
}

// The same request a bridge sends, made directly with one reused handle.
class direct {
 public:
  explicit direct(const std::string& url) : h_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    headers_ = curl_slist_append(headers_, "accept: application/json");
    headers_ = curl_slist_append(headers_, (std::string("x-api-key: ") + FakeBackend::kTestAPIKey).c_str());
    url_ = url + "/mcp";
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply_);
  }
  ~direct() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  std::vector<double> Calls(const std::string& tool, int n) {
    const std::string body = callBody(1, tool);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      reply_.clear();
      auto t0 = clock::now();
      curl_easy_perform(h_);
      times.push_back(ms(clock::now() - t0));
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
class bridge {
 public:
  bridge(std::string name, std::string binary, std::vector<std::string> args, const std::string& url)
      : name_(std::move(name)) {
    vexa::platform::ProcessOptions opts;
    opts.Argv = {std::move(binary)};
    opts.Argv.insert(opts.Argv.end(), args.begin(), args.end());
    opts.Env = std::vector<std::string>{"VEXA_API_URL=" + url, std::string("VEXA_API_KEY=") + FakeBackend::kTestAPIKey,
                                        "VEXA_CONFIG_DIR=/tmp/vexa-bench-config", "VEXA_LOG_LEVEL=error",
                                        "HOME=/tmp", "PATH=/usr/bin:/bin"};
    // Allocator settings can be tried without rebuilding.
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) opts.Env->push_back(std::string("GLIBC_TUNABLES=") + tunables);
    opts.In = opts.Out = vexa::platform::Stdio::kPipe;
    opts.Err = vexa::platform::Stdio::kNull;
    started_ = clock::now();
    child_ = std::move(*vexa::platform::Child::Spawn(opts));
  }
  const std::string& Name() const { return name_; }
  int Pid() const { return child_.Pid(); }
  void Send(const std::string& line) { (void)child_.Write(line + "\n"); }
  // The next line from the bridge (empty after 30 s or at its end).
  std::string Line() {
    auto until = clock::now() + std::chrono::seconds(30);
    size_t scanned = 0;
    for (;;) {
      if (auto nl = buf_.find('\n', scanned); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      scanned = buf_.size();
      if (clock::now() > until) return "";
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
    return ms(clock::now() - started_);
  }
  std::vector<double> Calls(const std::string& tool, int n, int* id) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      auto t0 = clock::now();
      Send(callBody((*id)++, tool));
      Line();
      times.push_back(ms(clock::now() - t0));
    }
    return times;
  }
  double CPU() const { return cpuMs(Pid()); }
  long PeakKiB() const { return statusField(Pid(), "VmHWM:"); }
  // What the process holds for itself: heap, stacks and relocated data. The
  // rest of its resident set is the program's and libraries' file pages,
  // which the page cache shares with every other process running them.
  long PrivateKiB() const { return statusField(Pid(), "RssAnon:"); }
  int Finish() {
    child_.CloseStdin();
    return child_.Wait(std::chrono::seconds(30)).value_or(-1);
  }

 private:
  std::string name_;
  vexa::platform::Child child_;
  clock::time_point started_;
  std::string buf_;
};

// Sends `n` echo calls keeping `window` in flight and reads every answer;
// returns how many were answered.
int inFlight(bridge& b, int n, int window, int first_id) {
  int sent = 0, answered = 0;
  for (; sent < window && sent < n; ++sent) b.Send(callBody(first_id + sent, "echo"));
  while (answered < n) {
    if (b.Line().empty()) break;
    ++answered;
    if (sent < n) b.Send(callBody(first_id + sent++, "echo"));
  }
  return answered;
}

// System calls the bridge makes over `n` echo calls (`window` in flight),
// counted by strace attached for that stretch only: per call, in all and the
// commonest kinds.
std::pair<double, std::string> syscallsPerCall(bridge& b, int n, int window, int* id) {
  const std::string out = fmt::format("/tmp/vexa-bench-strace-{}.txt", b.Pid());
  vexa::platform::ProcessOptions opts;
  opts.Argv = {"/usr/bin/strace", "-f", "-c", "-o", out, "-p", std::to_string(b.Pid())};
  opts.Out = opts.Err = vexa::platform::Stdio::kNull;
  auto tracer = vexa::platform::Child::Spawn(opts);
  if (!tracer) return {-1, "strace unavailable"};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached to every thread
  if (window == 1) {
    b.Calls("echo", n, id);
  } else {
    inFlight(b, n, window, *id);
    *id += n;
  }
  ::kill(tracer->Pid(), SIGINT);  // detaches and writes the summary
  tracer->Wait(std::chrono::seconds(10));
  std::istringstream in(readFile(out));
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
class hangingBackend {
 public:
  hangingBackend() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept(); });
  }
  ~hangingBackend() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Waits (bounded) until a tools/call is held; then until its client left.
  bool WaitHeld() { return waitFor([&] { return held_.load(); }); }
  std::optional<clock::time_point> WaitAborted() {
    if (!waitFor([&] { return aborted_.load(); })) return std::nullopt;
    std::lock_guard lock(mu_);
    return abortedAt_;
  }

 private:
  template <typename F>
  bool waitFor(F done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
  void accept() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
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
          abortedAt_ = clock::now();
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
  clock::time_point abortedAt_;
};

struct figures {
  double StartupMs = 0;
  double CPUSeqUs = 0;
  double Syscalls = 0;
  std::string SyscallKinds;
  double SyscallsInflight = 0;
  std::string SyscallKindsInflight;
  double MedianMs = 0;
  double BigMs = 0;
  double CPUBigMs = 0;
  double Rate = 0;
  double CPUInflightUs = 0;
  double CPUAllInflightUs = 0;
  double CancelMs = -1;
  double PeakMb = 0;
  double StartedMb = 0;
  double StartedPrivateMb = 0;
  double EndPrivateMb = 0;
};

struct contender {
  std::string Name, Binary;
  std::vector<std::string> Args;
};

std::string row(const std::string& label, const std::vector<std::string>& cells) {
  std::string row = fmt::format("| {:<44} |", label);
  for (const auto& c : cells) row += fmt::format(" {:>14} |", c);
  return row + "\n";
}

std::string fixed(double v, int digits = 3) { return fmt::format("{:.{}f}", v, digits); }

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
  options.RecordRequests = false;
  options.Threads = 80;
  FakeBackend backend(options);
  const std::string big(1 << 20, 'x');
  backend.SetTools({
      FakeTool{"echo", "answers at once", R"({"type":"object","properties":{}})", {}},
      FakeTool{"big", "a 1 MiB result", R"({"type":"object","properties":{}})",
               [&](const nlohmann::json&) { return Reply::Result(vexa::testing::TextResult(big)); }},
  });

  std::vector<contender> contenders;
  if (!floor.empty()) contenders.push_back({"C floor", floor, {}});
  contenders.push_back({"vexa-mcp serve", serve, {"serve"}});

  // Start-up: spawn to initialize answered, the median of several spawns.
  std::map<std::string, figures> figs;
  for (const auto& contender : contenders) {
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
      bridge b(contender.Name, contender.Binary, contender.Args, backend.URL());
      times.push_back(b.Initialize());
      if (i == 0) {
        figs[contender.Name].StartedMb = static_cast<double>(b.PeakKiB()) / 1024;
        figs[contender.Name].StartedPrivateMb = static_cast<double>(b.PrivateKiB()) / 1024;
      }
      b.Finish();
    }
    figs[contender.Name].StartupMs = median(times);
  }

  std::vector<std::unique_ptr<bridge>> bridges;
  for (const auto& contender : contenders) {
    bridges.push_back(std::make_unique<bridge>(contender.Name, contender.Binary, contender.Args, backend.URL()));
    bridges.back()->Initialize();
  }
  direct direct(backend.URL());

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
      double c0 = bridges[k]->CPU();
      auto t = bridges[k]->Calls("echo", kPerRound, &ids[k]);
      cpu_small[k] += bridges[k]->CPU() - c0;
      small[k].insert(small[k].end(), t.begin(), t.end());
      c0 = bridges[k]->CPU();
      auto tb = bridges[k]->Calls("big", kBigPerRound, &ids[k]);
      cpu_big[k] += bridges[k]->CPU() - c0;
      bigs[k].insert(bigs[k].end(), tb.begin(), tb.end());
    }
  }
  for (size_t k = 0; k < bridges.size(); ++k) {
    figures& f = figs[bridges[k]->Name()];
    f.CPUSeqUs = 1000 * cpu_small[k] / (kRounds * kPerRound);
    f.MedianMs = median(small[k]);
    f.BigMs = median(bigs[k]);
    f.CPUBigMs = cpu_big[k] / (kRounds * kBigPerRound);
    auto [per_call, kinds] = syscallsPerCall(*bridges[k], 1000, 1, &ids[k]);
    f.Syscalls = per_call;
    f.SyscallKinds = kinds;
  }

  // Throughput: 64 calls in flight, each bridge in turn.
  const int in_flight = 64;
  for (size_t k = 0; k < bridges.size(); ++k) {
    bridge& b = *bridges[k];
    const double cpu0 = b.CPU(), self0 = cpuMs(getpid());
    auto t0 = clock::now();
    const int answered = inFlight(b, calls, in_flight, 100000);
    const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
    figures& f = figs[b.Name()];
    f.Rate = answered / seconds;
    const double bridge_ms = b.CPU() - cpu0;
    f.CPUInflightUs = 1000 * bridge_ms / answered;
    f.CPUAllInflightUs = 1000 * (bridge_ms + cpuMs(getpid()) - self0) / answered;
    int id = 1000000;
    auto [per_call, kinds] = syscallsPerCall(b, 5000, in_flight, &id);
    f.SyscallsInflight = per_call;
    f.SyscallKindsInflight = kinds;
  }
  for (auto& b : bridges) {
    figs[b->Name()].PeakMb = static_cast<double>(b->PeakKiB()) / 1024;
    figs[b->Name()].EndPrivateMb = static_cast<double>(b->PrivateKiB()) / 1024;
  }
  std::vector<int> codes;
  for (auto& b : bridges) codes.push_back(b->Finish());

  // Cancellation: from the cancel leaving here to the backend seeing its request's connection go.
  for (const auto& contender : contenders) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      hangingBackend hang;
      bridge b(contender.Name, contender.Binary, contender.Args, hang.URL());
      b.Initialize();
      b.Send(callBody(7, "slow"));
      if (!hang.WaitHeld()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto sent = clock::now();
      b.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
      auto aborted = hang.WaitAborted();
      if (aborted) times.push_back(ms(*aborted - sent));
      b.Finish();
    }
    if (!times.empty()) figs[contender.Name].CancelMs = median(times);
  }

  // The table.
  const figures& s = figs["vexa-mcp serve"];
  const bool have_floor = !floor.empty();
  const figures f = have_floor ? figs["C floor"] : figures{};
  const double direct_ms = median(d_small), direct_big = median(d_big);
  std::vector<std::string> head = {"direct call", "C floor", "vexa-mcp serve", "serve / floor"};
  std::string table = row("measured together, same backend", head);
  table += "|" + std::string(46, '-') + "|" + std::string(4 * 17 - 1, '-') + "|\n";
  auto ratio = [&](double a, double b) { return have_floor && b > 0 ? fixed(a / b, 2) + "x" : std::string("-"); };
  table += row("spawn to initialize answered (ms)", {"-", fixed(f.StartupMs, 2), fixed(s.StartupMs, 2), ratio(s.StartupMs, f.StartupMs)});
  table += row("median sequential echo (ms)", {fixed(direct_ms), fixed(f.MedianMs), fixed(s.MedianMs), ratio(s.MedianMs, f.MedianMs)});
  table += row("added median latency over direct (ms)", {"0", fixed(f.MedianMs - direct_ms), fixed(s.MedianMs - direct_ms), "-"});
  table += row("bridge CPU per sequential echo (us)", {"-", fixed(f.CPUSeqUs, 1), fixed(s.CPUSeqUs, 1), ratio(s.CPUSeqUs, f.CPUSeqUs)});
  table += row("system calls per sequential echo", {"-", fixed(f.Syscalls, 1), fixed(s.Syscalls, 1), ratio(s.Syscalls, f.Syscalls)});
  table += row("1 MiB result, median (ms)", {fixed(direct_big), fixed(f.BigMs), fixed(s.BigMs), ratio(s.BigMs, f.BigMs)});
  table += row("1 MiB result, added over direct (ms)", {"0", fixed(f.BigMs - direct_big), fixed(s.BigMs - direct_big), "-"});
  table += row("bridge CPU per 1 MiB result (ms)", {"-", fixed(f.CPUBigMs), fixed(s.CPUBigMs), ratio(s.CPUBigMs, f.CPUBigMs)});
  table += row(fmt::format("calls/s, {} in flight", in_flight), {"-", fixed(f.Rate, 0), fixed(s.Rate, 0), ratio(s.Rate, f.Rate)});
  table += row("system calls per call, 64 in flight", {"-", fixed(f.SyscallsInflight, 1), fixed(s.SyscallsInflight, 1), ratio(s.SyscallsInflight, f.SyscallsInflight)});
  table += row("bridge CPU per call, 64 in flight (us)", {"-", fixed(f.CPUInflightUs, 1), fixed(s.CPUInflightUs, 1), ratio(s.CPUInflightUs, f.CPUInflightUs)});
  table += row("all CPU per call, 64 in flight (us)", {"-", fixed(f.CPUAllInflightUs, 1), fixed(s.CPUAllInflightUs, 1), ratio(s.CPUAllInflightUs, f.CPUAllInflightUs)});
  table += row("cancel to HTTP request aborted (ms)", {"-", f.CancelMs < 0 ? "-" : fixed(f.CancelMs, 2), s.CancelMs < 0 ? "-" : fixed(s.CancelMs, 2), "-"});
  table += row("memory after initialize / peak (MB)", {"-", fixed(f.StartedMb, 1) + " / " + fixed(f.PeakMb, 1), fixed(s.StartedMb, 1) + " / " + fixed(s.PeakMb, 1), ratio(s.PeakMb, f.PeakMb)});
  table += row("private of it, after init / at the end (MB)", {"-", fixed(f.StartedPrivateMb, 1) + " / " + fixed(f.EndPrivateMb, 1), fixed(s.StartedPrivateMb, 1) + " / " + fixed(s.EndPrivateMb, 1), ratio(s.EndPrivateMb, f.EndPrivateMb)});
  fmt::print("{}", table);
  fmt::print("\nsystem calls per echo, commonest: floor: {}\n                                  serve: {}\n",
             have_floor ? f.SyscallKinds : "-", s.SyscallKinds);
  fmt::print("the same, 64 in flight:           floor: {}\n                                  serve: {}\n",
             have_floor ? f.SyscallKindsInflight : "-", s.SyscallKindsInflight);
  fmt::print("exit status: {}\n", fmt::join(codes, ", "));

  // Against the goals.
  auto goal = [](const std::string& what, bool met, const std::string& detail) {
    fmt::print("{} {:<52} {}\n", met ? "met " : "MISS", what, detail);
  };
  fmt::print("\n");
  if (have_floor) {
    goal("CPU per sequential echo <= 1.5x the floor's", s.CPUSeqUs <= 1.5 * f.CPUSeqUs, ratio(s.CPUSeqUs, f.CPUSeqUs));
    goal("CPU per echo, 64 in flight <= 1.5x the floor's", s.CPUInflightUs <= 1.5 * f.CPUInflightUs,
         ratio(s.CPUInflightUs, f.CPUInflightUs));
    goal("calls/s, 64 in flight >= 0.9x the floor's", s.Rate >= 0.9 * f.Rate, ratio(s.Rate, f.Rate));
  }
  goal("added median latency <= 0.05 ms", s.MedianMs - direct_ms <= 0.05, fixed(s.MedianMs - direct_ms) + " ms");
  goal("1 MiB result <= 1 ms over direct", s.BigMs - direct_big <= 1.0, fixed(s.BigMs - direct_big) + " ms");
  goal("peak memory < 8 MB", s.PeakMb < 8, fixed(s.PeakMb, 1) + " MB");
  goal("spawn to initialize answered < 8 ms", s.StartupMs < 8, fixed(s.StartupMs, 2) + " ms");
  goal("cancelled request aborted within 2 ms", s.CancelMs >= 0 && s.CancelMs <= 2, fixed(s.CancelMs, 2) + " ms");
  curl_global_cleanup();
  return 0;
}
