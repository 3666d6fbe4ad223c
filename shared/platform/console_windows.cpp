#include "shared/platform/console.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

Result<std::function<void()>> DisableEcho() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) {
    return Fail(Error::New("standard input is not a console"));
  }
  // Line input stays on: the line is still edited and ended by Enter, just not shown.
  if (!::SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT)) {
    return Fail(win32::LastError("console echo off"));
  }
  return std::function<void()>([in, mode] { ::SetConsoleMode(in, mode); });
}

}  // namespace vexa::platform
