// End-to-end figures for `vexa-mcp serve` against a loopback backend:
//   - start-up: time from spawning the server to its initialize answer;
//   - added latency: median tools/call through the server minus the median
//     of the same call made directly on one keep-alive HTTP connection;
//   - throughput with 64 calls in flight;
//   - relaying a 1 MiB result: median extra time over the direct call;
//   - cancellation: time from notifications/cancelled to the answer;
//   - peak memory (VmHWM) of the server process.
//
// Usage: vexa_serve_e2e <path to vexa-mcp> [calls]
// The backend runs in this process; the server is a child with pipes.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <iterator>
#include <string>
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
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The same request the server sends, made directly with one reused handle.
std::vector<double> DirectCalls(const std::string& url, const std::string& tool, int n) {
  CURL* h = curl_easy_init();
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "accept: application/json");
  headers = curl_slist_append(headers, (std::string("x-api-key: ") + FakeBackend::kTestAPIKey).c_str());
  std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{}}})";
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, (url + "/mcp").c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    reply.clear();
    auto t0 = Clock::now();
    curl_easy_perform(h);
    times.push_back(Ms(Clock::now() - t0));
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return times;
}

class Server {
 public:
  Server(const std::string& binary, const std::string& url) {
    vexa::platform::ProcessOptions opts;
    opts.argv = {binary, "serve"};
    opts.env = std::vector<std::string>{"VEXA_API_URL=" + url, std::string("VEXA_API_KEY=") + FakeBackend::kTestAPIKey,
                                        "VEXA_CONFIG_DIR=/tmp/vexa-bench-config", "VEXA_LOG_LEVEL=error",
                                        "HOME=/tmp", "PATH=/usr/bin:/bin"};
    // Allocator settings can be tried on the server without rebuilding it.
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) opts.env->push_back(std::string("GLIBC_TUNABLES=") + tunables);
    opts.in = opts.out = vexa::platform::Stdio::kPipe;
    opts.err = vexa::platform::Stdio::kNull;
    started_ = Clock::now();
    child_ = std::move(*vexa::platform::Child::Spawn(opts));
  }
  Clock::time_point started() const { return started_; }
  void Send(const std::string& line) { (void)child_.Write(line + "\n"); }
  // The next line from the server (empty after 30 s or at its end).
  std::string Line() {
    auto until = Clock::now() + std::chrono::seconds(30);
    size_t scanned = 0;  // bytes of buf_ known to hold no line feed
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
  long PeakKiB() const { return StatusField("VmHWM:"); }
  long Threads() const { return StatusField("Threads:"); }
  long StatusField(std::string_view name) const {
    std::ifstream status(fmt::format("/proc/{}/status", child_.Pid()));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    }
    return -1;
  }
  // CPU time the server has used so far (user + system), in milliseconds.
  double CpuMs() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", child_.Pid()));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto fields = text.substr(text.rfind(')') + 2);
    std::istringstream in(fields);
    std::string skip;
    for (int i = 3; i < 14; ++i) in >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    in >> utime >> stime;
    return 10.0 * static_cast<double>(utime + stime);  // /proc counts in USER_HZ, 100 per second
  }
  int Finish() {
    child_.CloseStdin();
    auto code = child_.Wait(std::chrono::seconds(30));
    return code.value_or(-1);
  }

 private:
  vexa::platform::Child child_;
  Clock::time_point started_;
  std::string buf_;
};

std::string Call(int id, const std::string& tool) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{{}}}}}})",
                     id, tool);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} <vexa-mcp> [calls]\n", argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const int calls = argc > 2 ? std::stoi(argv[2]) : 20000;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  FakeBackend::Options options;
  options.record_requests = false;
  options.threads = 80;
  FakeBackend backend(options);
  std::string big(1 << 20, 'x');
  backend.SetTools({
      FakeTool{"echo", "answers at once", R"({"type":"object","properties":{}})", {}},
      FakeTool{"big", "a 1 MiB result", R"({"type":"object","properties":{}})",
               [&](const nlohmann::json&) { return Reply::Result(vexa::testing::TextResult(big)); }},
      FakeTool{"slow", "answers after 10 s", R"({"type":"object","properties":{}})",
               [](const nlohmann::json&) {
                 Reply r = Reply::Result(vexa::testing::TextResult("late"));
                 r.delay = std::chrono::seconds(10);
                 return r;
               }},
  });

  Server server(binary, backend.Url());
  server.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  server.Line();
  double startup_ms = Ms(Clock::now() - server.started());
  const long peak_started = server.PeakKiB();

  // Warm both paths, then alternate measurements so drift hits both alike.
  DirectCalls(backend.Url(), "echo", 200);
  int id = 1;
  for (int i = 0; i < 200; ++i, ++id) {
    server.Send(Call(id, "echo"));
    server.Line();
  }
  std::vector<double> direct, relayed, direct_big, relayed_big;
  double cpu_small = 0;
  for (int round = 0; round < 10; ++round) {
    auto d = DirectCalls(backend.Url(), "echo", 200);
    direct.insert(direct.end(), d.begin(), d.end());
    const double cpu0 = server.CpuMs();
    for (int i = 0; i < 200; ++i, ++id) {
      auto t0 = Clock::now();
      server.Send(Call(id, "echo"));
      server.Line();
      relayed.push_back(Ms(Clock::now() - t0));
    }
    cpu_small += server.CpuMs() - cpu0;
    auto db = DirectCalls(backend.Url(), "big", 5);
    direct_big.insert(direct_big.end(), db.begin(), db.end());
    for (int i = 0; i < 5; ++i, ++id) {
      auto t0 = Clock::now();
      server.Send(Call(id, "big"));
      server.Line();
      relayed_big.push_back(Ms(Clock::now() - t0));
    }
  }

  const long peak_sequential = server.PeakKiB();

  // Throughput: keep 64 calls in flight.
  const int in_flight = 64;
  auto t0 = Clock::now();
  int sent = 0, answered = 0;
  for (; sent < in_flight && sent < calls; ++sent) server.Send(Call(100000 + sent, "echo"));
  while (answered < calls) {
    if (server.Line().empty()) break;
    ++answered;
    if (sent < calls) server.Send(Call(100000 + sent++, "echo"));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long threads = server.Threads();

  // Cancellation: how soon the cancelled call is answered.
  server.Send(Call(999999, "slow"));
  backend.WaitForRequests(0, std::chrono::milliseconds(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto c0 = Clock::now();
  server.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":999999}})");
  server.Line();
  double cancel_ms = Ms(Clock::now() - c0);

  long peak = server.PeakKiB();
  int code = server.Finish();

  fmt::print("start-up to initialize answer : {:.2f} ms\n", startup_ms);
  fmt::print("direct call median            : {:.3f} ms\n", Median(direct));
  fmt::print("through serve median          : {:.3f} ms  (+{:.3f} ms)\n", Median(relayed),
             Median(relayed) - Median(direct));
  fmt::print("server CPU per call           : {:.3f} ms\n", cpu_small / static_cast<double>(relayed.size()));
  fmt::print("1 MiB result direct median    : {:.3f} ms\n", Median(direct_big));
  fmt::print("1 MiB result via serve median : {:.3f} ms  (+{:.3f} ms)\n", Median(relayed_big),
             Median(relayed_big) - Median(direct_big));
  fmt::print("throughput, {} in flight      : {:.0f} calls/s ({} of {} answered)\n", in_flight, answered / seconds,
             answered, calls);
  fmt::print("server threads after that     : {}\n", threads);
  fmt::print("cancel to answer              : {:.2f} ms\n", cancel_ms);
  fmt::print("peak memory (VmHWM)           : {:.1f} MB (after initialize {:.1f}, after sequential calls {:.1f})\n",
             peak / 1024.0, peak_started / 1024.0, peak_sequential / 1024.0);
  fmt::print("server exit status            : {}\n", code);
  curl_global_cleanup();
  return 0;
}
