#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "shared/platform/net.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

Error wsaError(std::string_view what, int code = ::WSAGetLastError()) {
  return win32::LastError(what, static_cast<DWORD>(code));
}

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Connects one address without blocking past `deadline` or the context; the
// wait is sliced so a cancellation is seen within a few milliseconds.
Result<void> connectOne(const Context& ctx, const addrinfo* ai, Context::Clock::time_point deadline) {
  SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) return Fail(wsaError("socket"));
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{s};
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return {};
  if (int e = ::WSAGetLastError(); e != WSAEWOULDBLOCK) return Fail(wsaError("connect", e));
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (left.count() <= 0) return Fail(Error::New("i/o timeout"));
    long slice = static_cast<long>(std::min<long long>(left.count(), 20));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{0, slice * 1000};
    int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) return Fail(wsaError("select"));
    if (r == 0) continue;
    if (FD_ISSET(s, &failed)) {
      int err = 0;
      int len = sizeof err;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      return Fail(wsaError("connect", err != 0 ? err : WSAECONNREFUSED));
    }
    return {};
  }
}

}  // namespace

Result<void> ProbeTCP(const Context& ctx, const std::string& host, const std::string& port,
                      std::chrono::milliseconds timeout) {
  if (auto e = ctx.Err()) return Fail(*e);
  startWinsock();
  auto deadline = Context::Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, win32::ErrorText(static_cast<DWORD>(rc))));
  }
  Result<void> result = Fail(Error::New("no address"));
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    result = connectOne(ctx, ai, deadline);
    if (result || ctx.Done()) break;
  }
  ::freeaddrinfo(list);
  if (!result) return Fail(Errorf("dial tcp {}:{}: {}", host, port, result.error()));
  return {};
}

}  // namespace vexa::platform
