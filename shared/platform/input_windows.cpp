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
  std::intptr_t handle;
  ReadFunc read;
  Waker& waker;
  std::mutex mu;
  std::condition_variable room;
  std::deque<std::string> chunks;
  size_t queued = 0;
  size_t offset = 0;  // into chunks.front()
  bool ended = false;
  bool stopping = false;
  std::optional<Error> error;
  HANDLE thread = nullptr;

  static DWORD WINAPI Run(void* self) {
    static_cast<Impl*>(self)->Loop();
    return 0;
  }

  void Loop() {
    std::string chunk;
    for (;;) {
      {
        std::unique_lock lock(mu);
        room.wait(lock, [&] { return queued < kMaxQueued || stopping; });
        if (stopping) return;
      }
      chunk.resize(kChunk);
      auto n = read(chunk.data(), chunk.size());
      {
        std::lock_guard lock(mu);
        if (!n) {
          error = n.error();
        } else if (*n == 0) {
          ended = true;
        } else {
          chunk.resize(*n);
          queued += *n;
          chunks.push_back(std::move(chunk));
          chunk = std::string();
        }
      }
      waker.Wake();
      if (!n || *n == 0) return;
    }
  }
};

InputPump::InputPump(std::intptr_t handle, ReadFunc read, Waker& waker)
    : impl_(std::make_unique<Impl>(handle, std::move(read), waker)) {
  impl_->thread = ::CreateThread(nullptr, 0, &Impl::Run, impl_.get(), 0, nullptr);
  if (impl_->thread == nullptr) {
    impl_->error = win32::LastError("could not start the input reader");
    waker.Wake();
  }
}

InputPump::~InputPump() {
  if (impl_->thread == nullptr) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->room.notify_all();
  // A reader still blocked in ReadFile is released; one that cannot be is left
  // to the end of the process rather than hanging this one.
  ::CancelSynchronousIo(impl_->thread);
  if (::WaitForSingleObject(impl_->thread, 2000) != WAIT_OBJECT_0) {
    ::CloseHandle(impl_->thread);
    (void)impl_.release();
    return;
  }
  ::CloseHandle(impl_->thread);
}

std::intptr_t InputPump::PollHandle() const { return -1; }

Result<std::optional<size_t>> InputPump::Take(char* buf, size_t size) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->chunks.empty()) {
    size_t taken = 0;
    while (taken < size && !impl_->chunks.empty()) {
      std::string& front = impl_->chunks.front();
      const size_t n = std::min(size - taken, front.size() - impl_->offset);
      std::memcpy(buf + taken, front.data() + impl_->offset, n);
      taken += n;
      impl_->offset += n;
      if (impl_->offset == front.size()) {
        impl_->chunks.pop_front();
        impl_->offset = 0;
      }
    }
    impl_->queued -= taken;
    impl_->room.notify_all();
    // The reader's wake-ups may have merged into the one that brought the
    // loop here: while more input, its end or an error is waiting, wake the
    // loop again, or it would wait for a wake-up that never comes.
    if (!impl_->chunks.empty() || impl_->ended || impl_->error) impl_->waker.Wake();
    return std::optional<size_t>(taken);
  }
  if (impl_->error) return Fail(*impl_->error);
  if (impl_->ended) return std::optional<size_t>(0);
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
