// The HTTP/2 fake backend (testing/h2_backend.mjs) run by Node for a test:
// TLS with a certificate made at test time (test_certs.h), h2 by ALPN with
// HTTP/1.1 for clients that do not offer it (or HTTP/1.1 only), on
// 127.0.0.1. It counts the TLS connections it accepted, how many resumed a
// session, its HTTP/2 sessions, and the calls of each method and tool.
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shared/core/error.h"
#include "shared/platform/process.h"
#include "testing/scratch_dir.h"
#include "testing/test_certs.h"

namespace vexa::testing {

class NodeBackend {
 public:
  static constexpr const char* kAPIKey = "vexa-h2-key-0123456789";

  struct Options {
    bool H2 = true;  // false: HTTP/1.1 only
    // Closes a connection idle this long, as a load balancer does; 0 never.
    std::chrono::milliseconds IdleClose{0};
  };

  // Node itself, or nullopt when it is not installed.
  static std::optional<std::string> NodePath();
  // Starts the backend with a server certificate from a new test CA.
  static Result<std::unique_ptr<NodeBackend>> Start(Options options);
  ~NodeBackend();

  int Port() const { return port_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The test CA's certificate file, for SSL_CERT_FILE.
  const std::filesystem::path& CAFile() const { return caFile_; }

  // What it saw so far: {"connections", "resumed", "sessions", "alpn": [...],
  // "methods": {name: count}, "tools": {name: count}}; null when it did not answer.
  nlohmann::json Stats();
  // Shortcuts into Stats().
  int Connections();
  int ToolCalls(const std::string& tool);

 private:
  NodeBackend() = default;

  ScratchDir dir_;
  std::filesystem::path caFile_;
  platform::Child child_;
  int port_ = -1;
  std::string buffered_;
};

}  // namespace vexa::testing
