#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "shared/platform/input.h"
#include "shared/platform/win32_windows.h"

namespace vexa::platform {

namespace {

// The reader stops taking more while this much is waiting for the loop.
constexpr size_t kMaxQueued = size_t{8} << 20;
constexpr size_t kChunk = size_t{64} << 10;

}  // namespace

struct InputPump::Impl {
  std::intptr_t Handle;
  ReadFunc Read;
  Waker& Waker;
  std::mutex Mu;
  std::condition_variable Room;
  std::deque<std::string> Chunks;
  size_t Queued = 0;
  size_t Offset = 0;  // into chunks.front()
  bool Ended = false;
  bool Stopping = false;
  std::optional<Error> Error;
  HANDLE Thread = nullptr;

  static DWORD WINAPI Run(void* self) {
    static_cast<Impl*>(self)->Loop();
    return 0;
  }

  void Loop() {
    std::string chunk;
    for (;;) {
      {
        std::unique_lock lock(Mu);
        Room.wait(lock, [&] { return Queued < kMaxQueued || Stopping; });
        if (Stopping) return;
      }
      chunk.resize(kChunk);
      auto n = Read(chunk.data(), chunk.size());
      {
        std::lock_guard lock(Mu);
        if (!n) {
          Error = n.error();
        } else if (*n == 0) {
          Ended = true;
        } else {
          chunk.resize(*n);
          Queued += *n;
          Chunks.push_back(std::move(chunk));
          chunk = std::string();
        }
      }
      Waker.Wake();
      if (!n || *n == 0) return;
    }
  }
};

InputPump::InputPump(std::intptr_t handle, ReadFunc read, Waker& waker)
    : impl_(std::make_unique<Impl>(handle, std::move(read), waker)) {
  impl_->Thread = ::CreateThread(nullptr, 0, &Impl::Run, impl_.get(), 0, nullptr);
  if (impl_->Thread == nullptr) {
    impl_->Error = win32::LastError("could not start the input reader");
    waker.Wake();
  }
}

InputPump::~InputPump() {
  if (impl_->Thread == nullptr) return;
  {
    std::lock_guard lock(impl_->Mu);
    impl_->Stopping = true;
  }
  impl_->Room.notify_all();
  // A reader still blocked in ReadFile is released; one that cannot be is left
  // to the end of the process rather than hanging this one.
  ::CancelSynchronousIo(impl_->Thread);
  if (::WaitForSingleObject(impl_->Thread, 2000) != WAIT_OBJECT_0) {
    ::CloseHandle(impl_->Thread);
    (void)impl_.release();
    return;
  }
  ::CloseHandle(impl_->Thread);
}

std::intptr_t InputPump::PollHandle() const { return -1; }

Result<std::optional<size_t>> InputPump::Take(char* buf, size_t size) {
  std::lock_guard lock(impl_->Mu);
  if (!impl_->Chunks.empty()) {
    size_t taken = 0;
    while (taken < size && !impl_->Chunks.empty()) {
      std::string& front = impl_->Chunks.front();
      const size_t n = std::min(size - taken, front.size() - impl_->Offset);
      std::memcpy(buf + taken, front.data() + impl_->Offset, n);
      taken += n;
      impl_->Offset += n;
      if (impl_->Offset == front.size()) {
        impl_->Chunks.pop_front();
        impl_->Offset = 0;
      }
    }
    impl_->Queued -= taken;
    impl_->Room.notify_all();
    // The reader's wake-ups may have merged into the one that brought the
    // loop here: while more input, its end or an error is waiting, wake the
    // loop again, or it would wait for a wake-up that never comes.
    if (!impl_->Chunks.empty() || impl_->Ended || impl_->Error) impl_->Waker.Wake();
    return std::optional<size_t>(taken);
  }
  if (impl_->Error) return Fail(*impl_->Error);
  if (impl_->Ended) return std::optional<size_t>(0);
  return std::optional<size_t>();
}

std::intptr_t StdinHandle() { return reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE)); }

Result<PipeEnds> MakePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return Fail(win32::LastError("CreatePipe"));
  return PipeEnds{reinterpret_cast<std::intptr_t>(r), reinterpret_cast<std::intptr_t>(w)};
}

Result<size_t> ReadPipe(std::intptr_t handle, char* buf, size_t size) {
  DWORD n = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle), buf, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &n,
                  nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(win32::LastError("read", e));
  }
  return static_cast<size_t>(n);
}

Result<void> WritePipe(std::intptr_t handle, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle), data.data(), chunk, &n, nullptr)) {
      return Fail(win32::LastError("write"));
    }
    data.remove_prefix(n);
  }
  return {};
}

void ClosePipe(std::intptr_t handle) {
  if (handle != -1 && handle != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace vexa::platform
