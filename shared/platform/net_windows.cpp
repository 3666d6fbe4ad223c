#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "shared/platform/net.h"
#include "shared/platform/poll.h"
#include "shared/platform/waker.h"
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

}  // namespace

Result<std::vector<tcpAddress>> lookUpTCP(const std::string& host, const std::string& port) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, win32::ErrorText(static_cast<DWORD>(rc))));
  }
  std::vector<tcpAddress> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    addresses.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                         std::string(reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  ::freeaddrinfo(list);
  return addresses;
}

Result<void> connectOne(const Context& ctx, const tcpAddress& address,
                        Context::Clock::time_point deadline, Waker& waker) {
  sockaddr_storage to{};
  std::memcpy(&to, address.Bytes.data(), std::min(address.Bytes.size(), sizeof to));
  SOCKET s = ::socket(address.Family, address.Type, address.Protocol);
  if (s == INVALID_SOCKET) return Fail(wsaError("socket"));
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{s};
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to),
                static_cast<int>(address.Bytes.size())) == 0) {
    return {};
  }
  if (int e = ::WSAGetLastError(); e != WSAEWOULDBLOCK) return Fail(wsaError("connect", e));
  auto seen = awaitConnect(ctx, static_cast<std::intptr_t>(s), deadline, waker);
  if (!seen) return Fail(seen.error());
  if ((*seen & kPollErr) != 0) {
    int err = 0;
    int len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return Fail(wsaError("connect", err != 0 ? err : WSAECONNREFUSED));
  }
  return {};
}

}  // namespace vexa::platform
