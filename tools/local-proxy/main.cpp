// vexa-local-proxy: an HTTP proxy on 127.0.0.1, optionally with a TLS front
// for a plain backend, for trying vexa-mcp by hand behind a proxy:
//
//   vexa-local-backend --port 8787 &
//   vexa-local-proxy --tls-backend 8787 --ca-file /tmp/ca.pem
//   export HTTPS_PROXY=http://127.0.0.1:PROXYPORT SSL_CERT_FILE=/tmp/ca.pem
//   VEXA_API_URL=https://backend.vexa.test:TLSPORT VEXA_API_KEY=demo-key vexa-mcp status
//
// with the two ports it prints. Its ports are chosen by the system.
// Every host a request names is reached at 127.0.0.1, so a made-up name such
// as backend.vexa.test works and nothing leaves the machine. It runs until
// interrupted, or, with --exit-on-eof, until its standard input closes.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/platform/signals.h"
#include "shared/platform/stdio.h"
#include "testing/connect_proxy.h"
#include "testing/test_certs.h"
#include "testing/tls_front.h"

namespace {

using vexa::testing::ConnectProxy;

constexpr std::string_view kUsage =
    "Usage: vexa-local-proxy [--mode tunnel|ask|silent] [--credentials USER:PASSWORD]\n"
    "                        [--script] [--tls-backend PORT --ca-file FILE [--names a,b]]\n"
    "                        [--exit-on-eof]\n"
    "\n"
    "Serves an HTTP proxy on 127.0.0.1 (on a port the system chooses, printed) that sends\n"
    "every request to 127.0.0.1:\n"
    "  --mode MODE         tunnel (default); ask: 407 unless --credentials are sent;\n"
    "                      silent: accept connections and never answer\n"
    "  --script            also serve /proxy.pac, a configuration script naming this proxy\n"
    "  --tls-backend PORT  also serve TLS in front of the plain backend on 127.0.0.1:PORT,\n"
    "                      with a certificate from a CA made now and written to --ca-file,\n"
    "                      for the names in --names (default backend.vexa.test,localhost)\n"
    "  --exit-on-eof       also stop when standard input ends\n";

struct options {
  ConnectProxy::Mode Mode = ConnectProxy::Mode::kTunnel;
  std::string Credentials;
  bool Script = false;
  int TLSBackend = 0;
  std::string CAFile;
  std::vector<std::string> Names = {"backend.vexa.test", "localhost"};
  bool ExitOnEOF = false;
};

bool parsePort(const std::string& value, int* out) {
  int port = -1;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || p != value.data() + value.size() || port < 0 || port > 65535)
    return false;
  *out = port;
  return true;
}

// Accepts "--flag value" and "--flag=value", with one or two dashes.
bool parseArgs(int argc, char** argv, options* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      *error = "";
      return false;
    }
    std::string_view name = arg;
    while (name.starts_with("-")) name.remove_prefix(1);
    if (name == "exit-on-eof" || name == "script") {
      (name == "script" ? out->Script : out->ExitOnEOF) = true;
      continue;
    }
    std::string value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      *error = "flag needs a value: " + std::string(arg);
      return false;
    }
    if (name == "tls-backend") {
      if (!parsePort(value, &out->TLSBackend)) {
        *error = "invalid port " + value;
        return false;
      }
    } else if (name == "mode") {
      if (value == "tunnel") {
        out->Mode = ConnectProxy::Mode::kTunnel;
      } else if (value == "ask") {
        out->Mode = ConnectProxy::Mode::kAskCredentials;
      } else if (value == "silent") {
        out->Mode = ConnectProxy::Mode::kSilent;
      } else {
        *error = "unknown mode " + value;
        return false;
      }
    } else if (name == "credentials") {
      out->Credentials = value;
    } else if (name == "ca-file") {
      out->CAFile = value;
    } else if (name == "names") {
      out->Names.clear();
      for (size_t start = 0; start <= value.size();) {
        const size_t comma = value.find(',', start);
        std::string one =
            value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!one.empty()) out->Names.push_back(one);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      *error = "unknown flag " + std::string(arg);
      return false;
    }
  }
  if (out->TLSBackend != 0 && out->CAFile.empty()) {
    *error = "--tls-backend needs --ca-file";
    return false;
  }
  return true;
}

void err(const std::string& text) { (void)vexa::platform::WriteStderr(text); }

}  // namespace

int main(int argc, char** argv) {
  options args;
  std::string error;
  if (!parseArgs(argc, argv, &args, &error)) {
    if (error.empty()) {
      (void)vexa::platform::WriteStdout(kUsage);
      return 0;
    }
    err("vexa-local-proxy: " + error + "\n" + std::string(kUsage));
    return 2;
  }

  std::unique_ptr<vexa::testing::TLSFront> front;
  if (args.TLSBackend != 0) {
    auto ca = vexa::testing::TestCA::New("vexa-local-proxy CA");
    vexa::testing::LeafOptions wanted;
    wanted.DNSNames = args.Names;
    auto leaf = ca ? ca->Issue(wanted) : vexa::Result<vexa::testing::PEMPair>(vexa::Fail(ca.error()));
    if (!leaf) {
      err("vexa-local-proxy: could not make a certificate: " + leaf.error().Message() + "\n");
      return 1;
    }
    if (auto written = vexa::testing::WritePEM(ca->CertPEM(), args.CAFile); !written) {
      err("vexa-local-proxy: " + written.error().Message() + "\n");
      return 1;
    }
    front = std::make_unique<vexa::testing::TLSFront>(*leaf, args.TLSBackend);
    if (front->Port() <= 0) {
      err("vexa-local-proxy: could not serve TLS on 127.0.0.1\n");
      return 1;
    }
  }
  ConnectProxy proxy(args.Mode, args.Credentials);
  if (proxy.Port() <= 0) {
    err("vexa-local-proxy: could not listen on 127.0.0.1\n");
    return 1;
  }
  if (args.Script) {
    proxy.SetScript("function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" +
                    std::to_string(proxy.Port()) + "\"; }\n");
  }

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  };
  vexa::platform::InterruptWatch watch(finish);
  if (args.ExitOnEOF) {
    // Left running at exit: it may still be blocked in a read.
    std::thread([finish] {
      char buf[4096];
      for (;;) {
        auto n = vexa::platform::ReadStdin(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      finish();
    }).detach();
  }

  (void)vexa::platform::WriteStdout("vexa-local-proxy listening on " + proxy.URL() + "\n");
  if (front) {
    (void)vexa::platform::WriteStdout("vexa-local-proxy TLS on " + front->URL("127.0.0.1") +
                                      " for 127.0.0.1:" + std::to_string(args.TLSBackend) +
                                      ", CA in " + args.CAFile + "\n");
  }
  // What the proxy was asked, as it happens; a credential is never printed.
  size_t shown = 0;
  std::unique_lock lock(mu);
  while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
    const auto seen = proxy.Requests();
    for (; shown < seen.size(); ++shown) {
      err("vexa-local-proxy: " + seen[shown].Method + " " + seen[shown].Target +
          (seen[shown].ProxyAuthorization.empty() ? "" : " (with Proxy-Authorization)") + "\n");
    }
  }
  lock.unlock();
  proxy.Stop();
  if (front) front->Stop();
  return 0;
}
