// A byte stream read by an event loop without blocking it: the process's
// standard input, or one end of a pipe (tests).
//
// On POSIX the stream's descriptor joins the loop's wait and is read when it
// is ready. On Windows a console or pipe handle cannot join a socket wait, so
// a thread of the pump reads it and wakes the loop through a Waker.
//
// Thread safety: an InputPump belongs to the loop's thread; its own thread
// (Windows) only hands bytes over under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "shared/core/error.h"
#include "shared/platform/waker.h"

namespace vexa::platform {

// Reads at most `size` bytes, blocking until there are some; 0 is the end.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t size)>;

class InputPump {
 public:
  // `handle` is what `read` reads from: a descriptor on POSIX, a HANDLE on Windows.
  InputPump(std::intptr_t handle, ReadFunc read, Waker& waker);
  ~InputPump();
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

  // The handle to include in the wait for reading, or -1 when the pump wakes
  // the loop through the Waker instead.
  std::intptr_t PollHandle() const;
  // Takes input: the number of bytes (0 at the end), or nullopt when nothing
  // is ready. On POSIX, call it only when PollHandle() was reported readable;
  // on Windows, after any wake-up.
  Result<std::optional<size_t>> Take(char* buf, size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard input as a handle for InputPump, and its reader.
std::intptr_t StdinHandle();

// An anonymous pipe: what is written to `write` is read from `read`.
struct PipeEnds {
  std::intptr_t Read = -1;
  std::intptr_t Write = -1;
};
Result<PipeEnds> MakePipe();
Result<size_t> ReadPipe(std::intptr_t handle, char* buf, size_t size);  // 0 at the end
Result<void> WritePipe(std::intptr_t handle, std::string_view data);
void ClosePipe(std::intptr_t handle);

}  // namespace vexa::platform
