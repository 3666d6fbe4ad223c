#include <functional>
#include <mutex>

#include "shared/platform/signals.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

std::mutex g_mutex;
std::function<void()> g_on_signal;

// The system calls this on a thread of its own for Ctrl+C, Ctrl+Break and the
// console window being closed (and at log-off or shutdown).
BOOL WINAPI onConsoleEvent(DWORD event) {
  std::function<void()> fn;
  {
    std::lock_guard lock(g_mutex);
    fn = g_on_signal;
  }
  if (!fn) return FALSE;
  fn();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns; give the cancelled work a moment
    // to finish what it writes.
    ::Sleep(500);
  }
  return TRUE;
}

}  // namespace

struct InterruptWatch::Impl {};

InterruptWatch::InterruptWatch(std::function<void()> on_signal) : impl_(new Impl) {
  {
    std::lock_guard lock(g_mutex);
    g_on_signal = std::move(on_signal);
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  {
    std::lock_guard lock(g_mutex);
    g_on_signal = nullptr;
  }
  delete impl_;
}

}  // namespace vexa::platform
