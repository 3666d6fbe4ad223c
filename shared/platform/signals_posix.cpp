#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "shared/platform/signals.h"

namespace vexa::platform {

namespace {
int g_pipe_write = -1;

void OnSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_pipe_write, &b, 1);
  errno = saved;
}
}  // namespace

struct InterruptWatch::Impl {
  int fds[2] = {-1, -1};
  struct sigaction old_int{}, old_term{};
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::function<void()> on_signal) : impl_(new Impl) {
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe(impl_->fds) != 0) return;
  ::fcntl(impl_->fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(impl_->fds[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(impl_->fds[1], F_SETFL, O_NONBLOCK);
  g_pipe_write = impl_->fds[1];
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  int rfd = impl_->fds[0];
  impl_->watcher = std::thread([rfd, fn = std::move(on_signal)] {
    char buf[16];
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n > 0) {
        fn();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // the write end was closed
      }
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (impl_->fds[1] >= 0) {
    ::sigaction(SIGINT, &impl_->old_int, nullptr);
    ::sigaction(SIGTERM, &impl_->old_term, nullptr);
    g_pipe_write = -1;
    ::close(impl_->fds[1]);
    if (impl_->watcher.joinable()) impl_->watcher.join();
    ::close(impl_->fds[0]);
  }
  delete impl_;
}

}  // namespace vexa::platform
