// An HTTP server on 127.0.0.1 (port chosen by the OS) for the HTTP client's
// tests, whose slow handlers can be released at once so that no test waits
// one out. Handlers are added through Server().
//
// Thread safety: Hold and Release may be called from any thread (handlers
// run on the server's threads); add handlers before sending requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vexa::testing {

class LoopbackHTTPServer {
 public:
  // `setup`, when given, sees the server before it starts listening.
  explicit LoopbackHTTPServer(const std::function<void(httplib::Server&)>& setup = nullptr);
  // Releases held handlers, closes the process's idle connections and stops.
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  httplib::Server& Server() { return *server_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string URL(const std::string& path) const;

  // Blocks a handler until `limit` passes or the test calls Release.
  void Hold(std::chrono::milliseconds limit);
  void Release();

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace vexa::testing
