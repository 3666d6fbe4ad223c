#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <vector>

#include "shared/platform/stdio.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(h, &mode);
}

Result<void> writeAll(DWORD which, std::string_view data) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Fail(Error::New("write: no standard stream"));
  if (isConsole(h)) {
    // A console shows text, not bytes: hand it UTF-16 so "✓ — …" appear as
    // such whatever the console's code page.
    auto wide = win32::Widen(data);
    size_t off = 0;
    while (off < wide.size()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - off, 16384));
      if (!::WriteConsoleW(h, wide.data() + off, chunk, &n, nullptr)) return Fail(win32::LastError("write"));
      off += n;
    }
    return {};
  }
  size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return Fail(win32::LastError("write"));
    off += n;
  }
  return {};
}

}  // namespace

void PrepareStdio() {
  // Text mode would turn "\n" into "\r\n" and stop reading at Ctrl-Z.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  // Whatever still goes through the console's code page is UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

Result<size_t> ReadStdin(char* buf, size_t size) {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return size_t{0};
  DWORD n = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &n, nullptr)) {
    DWORD e = ::GetLastError();
    // The writer closed its end: that is the end of input.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(win32::LastError("read standard input", e));
  }
  return static_cast<size_t>(n);
}

namespace {

// True when the console's input holds a pressed Enter: a read in line mode
// then returns at once instead of waiting for the user.
bool consoleLineWaiting(HANDLE h) {
  DWORD count = 0;
  if (!::GetNumberOfConsoleInputEvents(h, &count) || count == 0) return false;
  std::vector<INPUT_RECORD> events(count);
  DWORD got = 0;
  if (!::PeekConsoleInputW(h, events.data(), count, &got)) return false;
  for (DWORD i = 0; i < got; ++i) {
    const auto& e = events[i];
    if (e.EventType == KEY_EVENT && e.Event.KeyEvent.bKeyDown &&
        e.Event.KeyEvent.uChar.UnicodeChar == L'\r') {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<size_t> ReadStdin(const Context& ctx, char* buf, size_t size) {
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return size_t{0};
  const DWORD type = ::GetFileType(h);
  // A blocking read of a console or pipe cannot be called off, so it starts
  // only once it will return at once; until then the context is looked at in
  // short steps. (Typed text is echoed when the line is read.)
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (isConsole(h)) {
      if (consoleLineWaiting(h)) return ReadStdin(buf, size);
    } else if (type == FILE_TYPE_PIPE) {
      DWORD available = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) || available > 0)
        return ReadStdin(buf, size);
    } else {
      return ReadStdin(buf, size);
    }
    ::Sleep(50);
  }
}

Result<void> WriteStdout(std::string_view data) { return writeAll(STD_OUTPUT_HANDLE, data); }

Result<void> WriteStdoutParts(std::span<const std::string_view> parts) {
  // Pipes on Windows have no gathered write; small parts are joined so a
  // message still leaves in few calls.
  std::string joined;
  for (std::string_view part : parts) {
    if (part.size() >= (size_t{64} << 10)) {
      if (!joined.empty()) {
        if (auto r = writeAll(STD_OUTPUT_HANDLE, joined); !r) return r;
        joined.clear();
      }
      if (auto r = writeAll(STD_OUTPUT_HANDLE, part); !r) return r;
      continue;
    }
    joined.append(part);
  }
  if (joined.empty()) return {};
  return writeAll(STD_OUTPUT_HANDLE, joined);
}
Result<void> WriteStderr(std::string_view data) { return writeAll(STD_ERROR_HANDLE, data); }
bool StdinIsTerminal() { return isConsole(::GetStdHandle(STD_INPUT_HANDLE)); }

}  // namespace vexa::platform
