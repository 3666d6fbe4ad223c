#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "shared/platform/descriptors_posix.h"
#include "shared/platform/env.h"
#include "shared/platform/errno_posix.h"
#include "shared/platform/process.h"

extern char** environ;

namespace vexa::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

struct Child::Impl {
  pid_t Pid = -1;
  int In = -1, Out = -1, Err = -1;
  std::optional<int> Status;
};

Child::Child() : impl_(std::make_unique<Impl>()) {}
Child::~Child() {
  if (!impl_) return;
  closeFd(impl_->In);
  closeFd(impl_->Out);
  closeFd(impl_->Err);
  if (impl_->Pid > 0 && !impl_->Status) {
    ::kill(impl_->Pid, SIGKILL);
    int st = 0;
    ::waitpid(impl_->Pid, &st, 0);
  }
}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Result<Child> Child::Spawn(const ProcessOptions& options) {
  if (options.Argv.empty()) return Fail(Error::New("no program to run"));
  std::vector<char*> argv;
  for (const auto& a : options.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.Env) {
    for (const auto& e : *options.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {options.In, options.Out, options.Err};
  auto close_all = [&] {
    for (auto& p : pipes) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  for (int k = 0; k < 3; ++k) {
    if (modes[k] == Stdio::kPipe && OpenPipe(pipes[k], false) != 0) {
      auto e = osError(errno, "pipe");
      close_all();
      return Fail(e);
    }
  }
  // Report exec failures through a close-on-exec pipe.
  int report[2];
  if (OpenPipe(report, false) != 0) {
    auto e = osError(errno, "pipe");
    close_all();
    return Fail(e);
  }
  const char* path = argv[0];
  pid_t pid = ::fork();
  if (pid < 0) {
    auto e = osError(errno, "fork");
    close_all();
    ::close(report[0]);
    ::close(report[1]);
    return Fail(e);
  }
  if (pid == 0) {
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int k = 0; k < 3; ++k) {
      int fd = -1;
      if (modes[k] == Stdio::kPipe) {
        fd = k == 0 ? pipes[k][0] : pipes[k][1];
      } else if (modes[k] == Stdio::kNull) {
        fd = ::open("/dev/null", k == 0 ? O_RDONLY : O_WRONLY);
      } else {
        continue;
      }
      if (fd < 0 || ::dup2(fd, k) < 0) _exit(127);
    }
    if (options.Env) {
      ::execve(path, argv.data(), envp.data());
    } else {
      ::execve(path, argv.data(), environ);
    }
    int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    _exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);

  Child child;
  child.impl_->Pid = pid;
  closeFd(pipes[0][0]);
  closeFd(pipes[1][1]);
  closeFd(pipes[2][1]);
  child.impl_->In = pipes[0][1];
  child.impl_->Out = pipes[1][0];
  child.impl_->Err = pipes[2][0];
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    child.impl_->Status = decodeStatus(st);
    return Fail(osError(child_errno, fmt::format("exec {}", path)));
  }
  return child;
}

Result<void> Child::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(impl_->In, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(osError(errno, "write to child"));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

void Child::CloseStdin() { closeFd(impl_->In); }

Result<std::string> Child::Read(int which, std::chrono::milliseconds timeout, bool* eof) {
  int fd = which == 1 ? impl_->Out : impl_->Err;
  *eof = false;
  if (fd < 0) {
    *eof = true;
    return std::string();
  }
  struct pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(osError(errno, "poll"));
  if (r == 0) return std::string();
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(osError(errno, "read from child"));
  if (n == 0) {
    *eof = true;
    return std::string();
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (impl_->Status) return impl_->Status;
  if (impl_->Pid <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(impl_->Pid, &st, WNOHANG);
    if (r == impl_->Pid) {
      impl_->Status = decodeStatus(st);
      return impl_->Status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::Kill() {
  if (impl_->Pid > 0 && !impl_->Status) ::kill(impl_->Pid, SIGKILL);
}

int Child::Pid() const { return impl_->Pid; }

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options, std::string_view stdin_data) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto spawned = Child::Spawn(options);
  if (!spawned) return Fail(spawned.error());
  Child child = std::move(*spawned);
  // Wake the poll below when the context ends.
  int wake[2];
  if (OpenPipe(wake, true) != 0) return Fail(osError(errno, "pipe"));
  auto wake_up = [fd = wake[1]] {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  };
  std::optional<std::stop_callback<decltype(wake_up)>> on_stop;
  on_stop.emplace(ctx.StopToken(), wake_up);
  ProcessResult result;
  int in = child.impl_->In, out = child.impl_->Out, err = child.impl_->Err;
  size_t written = 0;
  if (in >= 0 && stdin_data.empty()) {
    closeFd(child.impl_->In);
    in = -1;
  } else if (in >= 0) {
    ::fcntl(in, F_SETFL, O_NONBLOCK);
  }
  bool cancelled = false;
  while (out >= 0 || err >= 0 || in >= 0) {
    struct pollfd fds[4];
    int nfds = 0;
    fds[nfds++] = {wake[0], POLLIN, 0};
    if (out >= 0) fds[nfds++] = {out, POLLIN, 0};
    if (err >= 0) fds[nfds++] = {err, POLLIN, 0};
    if (in >= 0) fds[nfds++] = {in, POLLOUT, 0};
    int r = ::poll(fds, static_cast<nfds_t>(nfds), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      cancelled = true;
      break;
    }
    for (int k = 1; k < nfds; ++k) {
      if (fds[k].revents == 0) continue;
      int fd = fds[k].fd;
      if (fd == in) {
        ssize_t n = ::write(in, stdin_data.data() + written, stdin_data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 && errno != EINTR && errno != EAGAIN) written = stdin_data.size();
        if (written >= stdin_data.size()) {
          closeFd(child.impl_->In);
          in = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (fd == out ? result.Out : result.Err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fd == out) out = -1;
        if (fd == err) err = -1;
      }
    }
  }
  if (!cancelled) {
    // Outputs are closed; wait for the exit, still watching the context.
    while (!child.Wait(std::chrono::milliseconds(0))) {
      struct pollfd p{wake[0], POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        cancelled = true;
        break;
      }
    }
  }
  // Unregistered first (waiting for a callback that is running), so a late
  // cancellation cannot write into a closed descriptor, or one reused meanwhile.
  on_stop.reset();
  ::close(wake[0]);
  ::close(wake[1]);
  if (cancelled) {
    child.Kill();
    child.Wait(std::chrono::milliseconds(5000));
    return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  }
  result.ExitCode = *child.Wait(std::chrono::milliseconds(0));
  return result;
}

Result<void> StartDetached(const ProcessOptions& options) {
  auto child = Child::Spawn(options);
  if (!child) return Fail(child.error());
  // Reap it whenever it ends, without making the caller wait.
  std::thread([c = std::move(*child)]() mutable { c.Wait(std::chrono::hours(24 * 365)); }).detach();
  return {};
}

std::optional<std::filesystem::path> LookPath(const std::string& name) {
  auto is_exec = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (is_exec(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  auto path = GetEnv("PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    if (is_exec(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vexa::platform
