#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "shared/platform/signals.h"

namespace vexa::platform {

namespace {
int g_pipe_write = -1;

void onSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_pipe_write, &b, 1);
  errno = saved;
}
}  // namespace

struct InterruptWatch::Impl {
  int Fds[2] = {-1, -1};
  struct sigaction old_int{}, old_term{};
  std::thread Watcher;
};

InterruptWatch::InterruptWatch(std::function<void()> on_signal) : impl_(new Impl) {
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe(impl_->Fds) != 0) return;
  ::fcntl(impl_->Fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(impl_->Fds[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(impl_->Fds[1], F_SETFL, O_NONBLOCK);
  g_pipe_write = impl_->Fds[1];
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  int rfd = impl_->Fds[0];
  impl_->Watcher = std::thread([rfd, fn = std::move(on_signal)] {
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
  if (impl_->Fds[1] >= 0) {
    ::sigaction(SIGINT, &impl_->old_int, nullptr);
    ::sigaction(SIGTERM, &impl_->old_term, nullptr);
    g_pipe_write = -1;
    ::close(impl_->Fds[1]);
    if (impl_->Watcher.joinable()) impl_->Watcher.join();
    ::close(impl_->Fds[0]);
  }
  delete impl_;
}

}  // namespace vexa::platform
