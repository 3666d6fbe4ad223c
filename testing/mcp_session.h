// Helpers for driving the MCP server: an in-memory input and output for the
// loop run in-process, and MCPSession, which speaks to a running
// `vexa-mcp serve` child line by line with bounded waits.
//
// Thread safety: InputPipe and OutputLines may be used from any thread (the
// server reads and writes on its own thread while the test looks on).
// MCPSession belongs to one test thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/core/error.h"
#include "shared/platform/input.h"
#include "shared/platform/process.h"

namespace vexa::testing {

using namespace std::chrono_literals;

// Stands in for standard input: an OS pipe, so that the server waits on it as
// it waits on its real input. Writes block while the pipe is full.
class InputPipe {
 public:
  InputPipe();
  ~InputPipe();
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  void Write(std::string_view data);
  // Ends the input once everything written has been read.
  void Close();
  // Ends the input with a read error instead, once everything written has been read.
  void FailWith(Error err);
  // The read end, and the reader the server uses on it.
  std::intptr_t Handle() const { return ends_.Read; }
  Result<size_t> Read(char* buf, size_t size);

 private:
  platform::PipeEnds ends_;
  std::mutex mu_;
  std::optional<Error> fail_;
};

// Stands in for standard output: collects writes and hands out complete lines.
class OutputLines {
 public:
  Result<void> Write(std::string_view data);
  // The same for a message given in parts (one call, as one gathered write).
  Result<void> WriteParts(std::span<const std::string_view> parts);
  // The next complete line not yet taken, waiting at most `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s);
  // Every complete line written so far, taken or not.
  std::vector<std::string> All();
  // Bytes written after the last line feed (should stay empty).
  std::string Partial();
  // Makes every later write fail.
  void FailWrites(Error err);
  size_t WriteCalls();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
  size_t writeCalls_ = 0;
  std::optional<Error> fail_;
};

// True when `line` is exactly one JSON object (or a batch's answer: an array of
// them) in compact form with no line break, that is, what the server must
// write; `why` says what is wrong.
bool IsCompactJSONMessage(const std::string& line, std::string* why = nullptr);

// A running server child with all three streams piped.
class MCPSession {
 public:
  explicit MCPSession(platform::Child child) : child_(std::move(child)) {}
  ~MCPSession();

  // Writes `line` and a line feed to the child's input.
  bool Send(std::string_view line);
  // Sends a request and returns the response with the same id, waiting at
  // most `timeout`. Other lines read meanwhile stay queued for ReadLine.
  std::optional<nlohmann::json> Call(const nlohmann::json& id, std::string_view method,
                                     const nlohmann::json& params = nullptr, std::chrono::milliseconds timeout = 10s);
  // The next line of output, waiting at most `timeout`; nullopt on timeout or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s);
  // Waits for the response to `id` (a JSON value) at most `timeout`, queueing other lines.
  std::optional<nlohmann::json> WaitResponse(const nlohmann::json& id, std::chrono::milliseconds timeout = 10s);
  void CloseInput() { child_.CloseStdin(); }
  // Reads the rest of the output and waits for the exit status, at most `timeout` in all.
  std::optional<int> Finish(std::chrono::milliseconds timeout = 10s);
  // Everything written to stdout so far, line by line (including queued lines).
  const std::vector<std::string>& StdoutLines() const { return allLines_; }
  // How many of those lines are messages with each integer id: answers, for
  // checking that every request got exactly one.
  std::map<int, int> AnswerCounts() const;
  // Standard error so far.
  std::string Stderr();
  // Waits until standard error contains `text`, at most `timeout`.
  bool WaitStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);
  platform::Child& Child() { return child_; }

 private:
  void pump(std::chrono::milliseconds timeout);

  platform::Child child_;
  std::string outBuf_;
  std::string errBuf_;
  std::deque<std::string> queued_;
  std::vector<std::string> allLines_;
  bool outEOF_ = false;
};

}  // namespace vexa::testing
