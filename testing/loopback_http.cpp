#include "testing/loopback_http.h"

#include <httplib.h>

#include "shared/http/pool.h"

namespace vexa::testing {

LoopbackHTTPServer::LoopbackHTTPServer(const std::function<void(httplib::Server&)>& setup)
    : server_(std::make_unique<httplib::Server>()) {
  if (setup) setup(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it (bounded).
  for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
  Release();
  http::Pool::Process()->CloseIdle();  // or a kept connection holds a server thread for 5 s
  server_->stop();
  thread_.join();
}

std::string LoopbackHTTPServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHTTPServer::Hold(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return released_; });
}

void LoopbackHTTPServer::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

}  // namespace vexa::testing
