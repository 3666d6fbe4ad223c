#include "shared/platform/net.h"

#include <stop_token>

#include "shared/platform/poll.h"
#include "shared/platform/waker.h"

namespace vexa::platform {

Result<void> ProbeTCP(const Context& ctx, const std::string& host, const std::string& port,
                      std::chrono::milliseconds timeout) {
  if (auto e = ctx.Err()) return Fail(*e);
  const auto deadline = Context::Clock::now() + timeout;
  auto addresses = lookUpTCP(host, port);
  if (!addresses) return Fail(addresses.error());
  auto waker = Waker::Make();
  if (!waker) return Fail(waker.error());
  Result<void> result = Fail(Error::New("no address"));
  {
    std::stop_callback on_stop(ctx.StopToken(), [&w = **waker] { w.Wake(); });
    for (const tcpAddress& address : *addresses) {
      result = connectOne(ctx, address, deadline, **waker);
      if (result || ctx.Done()) break;
    }
  }
  if (!result) return Fail(Errorf("dial tcp {}:{}: {}", host, port, result.error()));
  return {};
}

Result<short> awaitConnect(const Context& ctx, std::intptr_t socket,
                           Context::Clock::time_point deadline, Waker& waker) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now());
    if (left.count() <= 0) return Fail(Error::New("i/o timeout"));
    PollItem items[2] = {{socket, kPollOut}, {waker.Handle(), kPollIn}};
    auto ready = Poll(items, static_cast<int>(left.count()));
    if (!ready) return Fail(ready.error());
    if (items[1].Revents != 0 || ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    if (items[0].Revents != 0) return items[0].Revents;
  }
}

}  // namespace vexa::platform
