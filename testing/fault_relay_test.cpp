#include "testing/fault_relay.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/raw_http.h"

namespace vexa::testing {
namespace {

using namespace std::chrono_literals;

// What comes back on `socket` within `limit`, up to `want` bytes.
std::string receiveUpTo(rawsock::Handle socket, size_t want, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    auto piece = rawsock::Receive(socket, 50ms);
    if (piece && piece->empty()) break;
    if (piece) got += *piece;
  }
  return got;
}

TEST(FaultRelay, RelaysBothWaysCountsConnectionsAndBlackHolesTheEstablishedOnes) {
  std::atomic<int> requests{0};
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  RawHTTPServer server([&](RawConnection& conn, const RawRequest&) {
    ++requests;
    conn.Send(reply);
  });
  FaultRelay relay(server.Port(), 20ms);
  ASSERT_NE(relay.Port(), -1);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

  const rawsock::Handle first = rawsock::ConnectLoopback(relay.Port());
  ASSERT_NE(first, rawsock::kInvalid);
  ASSERT_TRUE(rawsock::SendAll(first, request));
  EXPECT_EQ(receiveUpTo(first, reply.size(), 5s), reply);
  EXPECT_EQ(relay.Connections(), 1);
  EXPECT_EQ(requests.load(), 1);

  if (!relay.BlackHoleEstablished()) {
    rawsock::Close(first);
    GTEST_SKIP() << "this system cannot black-hole a connection";
  }
  // The old connection stays open, but nothing crosses it any more.
  ASSERT_TRUE(rawsock::SendAll(first, request));
  EXPECT_EQ(receiveUpTo(first, reply.size(), 500ms), "");
  EXPECT_EQ(requests.load(), 1);
  // A new one works.
  const rawsock::Handle second = rawsock::ConnectLoopback(relay.Port());
  ASSERT_NE(second, rawsock::kInvalid);
  ASSERT_TRUE(rawsock::SendAll(second, request));
  EXPECT_EQ(receiveUpTo(second, reply.size(), 5s), reply);
  EXPECT_EQ(relay.Connections(), 2);
  EXPECT_EQ(requests.load(), 2);
  rawsock::CloseWithReset(first);
  rawsock::Close(second);
}

}  // namespace
}  // namespace vexa::testing
