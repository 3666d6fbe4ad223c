#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <thread>

#include "shared/platform/cmdline.h"
#include "shared/platform/env.h"
#include "shared/platform/process.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

using win32::Handle;
using win32::LastError;
using win32::Narrow;
using win32::Widen;

namespace {

// Handles become inheritable only while this is held, so a child started on
// one thread never inherits the pipe ends meant for another's (which would
// keep those pipes open past the other child's exit).
std::mutex g_spawn_mutex;

Result<Handle> inheritableCopy(HANDLE h) {
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return Fail(LastError("duplicate handle"));
  }
  return Handle(dup);
}

std::wstring cmdPath() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// A Unicode environment block sorted by name, as CreateProcess expects.
// Windows itself needs SYSTEMROOT (Winsock does not start without it), so it is
// carried over from ours when the caller's list lacks it.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  bool has_systemroot = false;
  for (const auto& e : env) {
    auto w = Widen(e);
    auto name = w.substr(0, w.find(L'=', 1));
    std::wstring upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
    if (upper == L"SYSTEMROOT") has_systemroot = true;
    entries.push_back(std::move(w));
  }
  if (!has_systemroot) {
    if (auto root = GetEnv("SYSTEMROOT")) entries.push_back(L"SYSTEMROOT=" + Widen(*root));
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

struct Child::Impl {
  Handle Process;
  Handle Job;  // holds the child and everything it starts
  Handle In, Out, Err;
  DWORD Pid = 0;
  std::optional<int> Status;

  void KillAll() {
    if (Job.Valid()) ::TerminateJobObject(Job.Get(), 1);
    if (Process.Valid()) ::TerminateProcess(Process.Get(), 1);
  }
};

Child::Child() : impl_(std::make_unique<Impl>()) {}
Child::~Child() {
  if (!impl_) return;
  impl_->In.Close();
  impl_->Out.Close();
  impl_->Err.Close();
  if (impl_->Process.Valid() && !impl_->Status) {
    impl_->KillAll();
    ::WaitForSingleObject(impl_->Process.Get(), 5000);
  }
}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

namespace {

struct started {
  Handle Process, Thread;
  Handle In, Out, Err;
  DWORD Pid = 0;
};

Result<started> createProcess(const ProcessOptions& options, DWORD extra_flags) {
  if (options.Argv.empty()) return Fail(Error::New("no program to run"));
  std::wstring application;
  std::string command_line;
  if (IsBatchFile(options.Argv[0])) {
    // Windows would hand a batch file to cmd.exe with the command line as it
    // is, where & and % act; run cmd.exe ourselves with a line it reads safely.
    auto cmd = cmdPath();
    auto line = BatchCommandLine(Narrow(cmd), options.Argv);
    if (!line) return Fail(line.error());
    application = cmd;
    command_line = std::move(*line);
  } else {
    application = Widen(options.Argv[0]);
    command_line = WindowsCommandLine(options.Argv);
  }
  std::wstring wline = Widen(command_line);
  std::wstring env_block;
  if (options.Env) env_block = environmentBlock(*options.Env);

  std::lock_guard lock(g_spawn_mutex);
  started started;
  Handle child_ends[3];
  const Stdio modes[3] = {options.In, options.Out, options.Err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int k = 0; k < 3; ++k) {
    switch (modes[k]) {
      case Stdio::kPipe: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 0)) return Fail(LastError("pipe"));
        Handle ours(k == 0 ? w : r);
        child_ends[k] = Handle(k == 0 ? r : w);
        ::SetHandleInformation(ours.Get(), HANDLE_FLAG_INHERIT, 0);
        (k == 0 ? started.In : k == 1 ? started.Out : started.Err) = std::move(ours);
        break;
      }
      case Stdio::kNull: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE h = ::CreateFileW(L"NUL", k == 0 ? GENERIC_READ : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return Fail(LastError("open NUL"));
        child_ends[k] = Handle(h);
        break;
      }
      case Stdio::kInherit: {
        HANDLE h = ::GetStdHandle(std_ids[k]);
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
          auto dup = inheritableCopy(h);
          if (dup) child_ends[k] = std::move(*dup);
        }
        break;
      }
    }
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = child_ends[0].Get();
  si.hStdOutput = child_ends[1].Get();
  si.hStdError = child_ends[2].Get();
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | extra_flags;
  if (!::CreateProcessW(application.c_str(), wline.data(), nullptr, nullptr, TRUE, flags,
                        options.Env ? env_block.data() : nullptr, nullptr, &si, &pi)) {
    return Fail(LastError(fmt::format("exec {}", options.Argv[0])));
  }
  started.Process = Handle(pi.hProcess);
  started.Thread = Handle(pi.hThread);
  started.Pid = pi.dwProcessId;
  return started;
}

}  // namespace

Result<Child> Child::Spawn(const ProcessOptions& options) {
  // The child starts suspended so it is inside its job before it can start
  // processes of its own; killing the job then ends them all.
  auto started = createProcess(options, CREATE_SUSPENDED);
  if (!started) return Fail(started.error());
  Child child;
  auto& impl = *child.impl_;
  impl.Job = Handle(::CreateJobObjectW(nullptr, nullptr));
  if (impl.Job.Valid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(impl.Job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!::AssignProcessToJobObject(impl.Job.Get(), started->Process.Get())) impl.Job.Close();
  }
  ::ResumeThread(started->Thread.Get());
  impl.Process = std::move(started->Process);
  impl.Pid = started->Pid;
  impl.In = std::move(started->In);
  impl.Out = std::move(started->Out);
  impl.Err = std::move(started->Err);
  return child;
}

Result<void> Child::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!::WriteFile(impl_->In.Get(), data.data() + off, chunk, &n, nullptr)) {
      return Fail(LastError("write to child"));
    }
    off += n;
  }
  return {};
}

void Child::CloseStdin() { impl_->In.Close(); }

Result<std::string> Child::Read(int which, std::chrono::milliseconds timeout, bool* eof) {
  Handle& h = which == 1 ? impl_->Out : impl_->Err;
  *eof = false;
  if (!h.Valid()) {
    *eof = true;
    return std::string();
  }
  // Anonymous pipes cannot be waited on; look at them until data or the time limit.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(h.Get(), nullptr, 0, nullptr, &avail, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) {
        *eof = true;
        return std::string();
      }
      return Fail(LastError("read from child", e));
    }
    if (avail > 0) {
      std::string buf(std::min<DWORD>(avail, 65536), '\0');
      DWORD n = 0;
      if (!::ReadFile(h.Get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE) {
          *eof = true;
          return std::string();
        }
        return Fail(LastError("read from child", e));
      }
      buf.resize(n);
      return buf;
    }
    if (std::chrono::steady_clock::now() >= until) return std::string();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (impl_->Status) return impl_->Status;
  if (!impl_->Process.Valid()) return std::nullopt;
  DWORD ms = timeout.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(std::max<long long>(0, timeout.count()));
  if (::WaitForSingleObject(impl_->Process.Get(), ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->Process.Get(), &code)) return std::nullopt;
  impl_->Status = static_cast<int>(code);
  return impl_->Status;
}

void Child::Kill() {
  if (impl_->Process.Valid() && !impl_->Status) impl_->KillAll();
}

int Child::Pid() const { return static_cast<int>(impl_->Pid); }

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options, std::string_view stdin_data) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto spawned = Child::Spawn(options);
  if (!spawned) return Fail(spawned.error());
  Child child = std::move(*spawned);
  auto& impl = *child.impl_;
  Handle cancel_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel_event.Valid()) return Fail(LastError("create event"));
  std::stop_callback on_stop(ctx.StopToken(), [ev = cancel_event.Get()] { ::SetEvent(ev); });

  // Blocking pipe I/O, one thread per stream; each ends when its pipe does.
  ProcessResult result;
  std::vector<std::thread> io;
  if (impl.In.Valid()) {
    if (stdin_data.empty()) {
      impl.In.Close();
    } else {
      io.emplace_back([h = impl.In.Release(), stdin_data] {
        size_t off = 0;
        while (off < stdin_data.size()) {
          DWORD n = 0;
          DWORD chunk = static_cast<DWORD>(std::min<size_t>(stdin_data.size() - off, 65536));
          if (!::WriteFile(h, stdin_data.data() + off, chunk, &n, nullptr)) break;
          off += n;
        }
        ::CloseHandle(h);
      });
    }
  }
  auto reader = [](HANDLE h, std::string* into) {
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
      into->append(buf, n);
    }
  };
  if (impl.Out.Valid()) io.emplace_back(reader, impl.Out.Get(), &result.Out);
  if (impl.Err.Valid()) io.emplace_back(reader, impl.Err.Get(), &result.Err);

  HANDLE waits[2] = {impl.Process.Get(), cancel_event.Get()};
  DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  bool cancelled = w != WAIT_OBJECT_0;
  if (cancelled) {
    impl.KillAll();
  } else if (impl.Job.Valid()) {
    // Output is complete once every process of the job has ended; a child's
    // own children left running would otherwise keep the pipes open forever.
    for (;;) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
      if (!::QueryInformationJobObject(impl.Job.Get(), JobObjectBasicAccountingInformation, &info, sizeof info,
                                       nullptr) ||
          info.ActiveProcesses == 0) {
        break;
      }
      if (::WaitForSingleObject(cancel_event.Get(), 5) == WAIT_OBJECT_0) {
        cancelled = true;
        impl.KillAll();
        break;
      }
    }
  }
  for (auto& t : io) t.join();
  impl.Out.Close();
  impl.Err.Close();
  if (cancelled) {
    child.Wait(std::chrono::milliseconds(5000));
    return Fail(ctx.Err().value_or(Error(ErrCanceled)));
  }
  result.ExitCode = child.Wait(std::chrono::milliseconds(0)).value_or(-1);
  return result;
}

Result<void> StartDetached(const ProcessOptions& options) {
  // No job: the program outlives this call and this process.
  auto started = createProcess(options, 0);
  if (!started) return Fail(started.error());
  return {};
}

std::optional<std::filesystem::path> LookPath(const std::string& name) {
  namespace fs = std::filesystem;
  auto extensions = [] {
    std::vector<std::wstring> exts;
    std::wstring list = Widen(GetEnv("PATHEXT").value_or(""));
    if (list.empty()) list = L".COM;.EXE;.BAT;.CMD";
    size_t start = 0;
    while (start <= list.size()) {
      auto end = list.find(L';', start);
      auto ext = list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      if (!ext.empty()) {
        if (ext[0] != L'.') ext.insert(ext.begin(), L'.');
        exts.push_back(ext);
      }
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
    return exts;
  }();
  auto is_file = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  // A name that already carries one of the extensions is tried as it is first.
  auto find_in = [&](const fs::path& base) -> std::optional<fs::path> {
    auto ext = base.extension().wstring();
    for (const auto& e : extensions) {
      if (!ext.empty() && ::_wcsicmp(ext.c_str(), e.c_str()) == 0 && is_file(base)) return base;
    }
    for (const auto& e : extensions) {
      fs::path candidate = base;
      candidate += e;
      if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
  };
  std::wstring wname = Widen(name);
  if (wname.find_first_of(L"/\\:") != std::wstring::npos) return find_in(fs::path(wname));
  std::wstring path = Widen(GetEnv("PATH").value_or(""));
  size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(L';', start);
    std::wstring dir = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (!dir.empty()) {
      if (auto found = find_in(fs::path(dir) / wname)) return found;
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vexa::platform
