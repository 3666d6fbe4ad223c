#include "testing/mcp_session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "shared/json/raw.h"

namespace vexa::testing {

InputPipe::InputPipe() {
  auto ends = platform::MakePipe();
  if (!ends) {
    ADD_FAILURE() << "could not make a pipe: " << ends.error().Message();
    return;
  }
  ends_ = *ends;
}

InputPipe::~InputPipe() {
  platform::ClosePipe(ends_.Write);
  platform::ClosePipe(ends_.Read);
}

void InputPipe::Write(std::string_view data) {
  if (auto r = platform::WritePipe(ends_.Write, data); !r) ADD_FAILURE() << r.error().Message();
}

void InputPipe::Close() {
  platform::ClosePipe(std::exchange(ends_.Write, -1));
}

void InputPipe::FailWith(Error err) {
  {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  Close();
}

Result<size_t> InputPipe::Read(char* buf, size_t size) {
  auto n = platform::ReadPipe(ends_.Read, buf, size);
  if (n && *n == 0) {
    std::lock_guard lock(mu_);
    if (fail_) return Fail(*fail_);
  }
  return n;
}

Result<void> OutputLines::WriteParts(std::span<const std::string_view> parts) {
  std::string joined;
  for (auto p : parts) joined.append(p);
  return Write(joined);
}

Result<void> OutputLines::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    ++writeCalls_;
    if (fail_) return Fail(*fail_);
    partial_.append(data);
    size_t start = 0;
    for (size_t lf; (lf = partial_.find('\n', start)) != std::string::npos; start = lf + 1) {
      lines_.push_back(partial_.substr(start, lf - start));
    }
    partial_.erase(0, start);
  }
  cv_.notify_all();
  return {};
}

std::optional<std::string> OutputLines::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return taken_ < lines_.size(); })) return std::nullopt;
  return lines_[taken_++];
}

std::vector<std::string> OutputLines::All() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string OutputLines::Partial() {
  std::lock_guard lock(mu_);
  return partial_;
}

void OutputLines::FailWrites(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

size_t OutputLines::WriteCalls() {
  std::lock_guard lock(mu_);
  return writeCalls_;
}

bool IsCompactJSONMessage(const std::string& line, std::string* why) {
  auto fail = [&](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  try {
    // An object, or the array that answers a batch (2025-03-26 only).
    auto doc = nlohmann::json::parse(line);
    bool batch = doc.is_array() && !doc.empty();
    for (const auto& part : doc) batch = batch && part.is_object();
    if (!doc.is_object() && !batch) return fail("not an object");
  } catch (const nlohmann::json::exception& e) {
    // nlohmann refuses numbers beyond double range, which JSON allows and relayed results keep.
    if (e.id != 406 || !json::Validate(line) || line.front() != '{') return fail(e.what());
  }
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '<' || c == '>' || c == '&') {
        return fail("unescaped HTML character in a string");
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      return fail("white space between tokens");
    }
  }
  return true;
}

MCPSession::~MCPSession() {
  child_.CloseStdin();
  if (!child_.Wait(5s)) {
    child_.Kill();
    child_.Wait(5s);
  }
}

bool MCPSession::Send(std::string_view line) {
  pump(0ms);
  std::string data(line);
  data.push_back('\n');
  return child_.Write(data).has_value();
}

void MCPSession::pump(std::chrono::milliseconds timeout) {
  bool eof = false;
  if (auto err = child_.Read(2, 0ms, &eof); err) errBuf_ += *err;
  if (outEOF_) return;
  auto out = child_.Read(1, timeout, &eof);
  if (!out || eof) {
    outEOF_ = true;
    return;
  }
  outBuf_ += *out;
  size_t start = 0;
  for (size_t lf; (lf = outBuf_.find('\n', start)) != std::string::npos; start = lf + 1) {
    queued_.push_back(outBuf_.substr(start, lf - start));
    allLines_.push_back(queued_.back());
  }
  outBuf_.erase(0, start);
}

std::optional<std::string> MCPSession::ReadLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (queued_.empty() && !outEOF_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pump(std::min(left, std::chrono::milliseconds(20)));
  }
  if (queued_.empty()) return std::nullopt;
  std::string line = std::move(queued_.front());
  queued_.pop_front();
  return line;
}

std::optional<nlohmann::json> MCPSession::WaitResponse(const nlohmann::json& id, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  size_t checked = 0;
  for (;;) {
    for (; checked < queued_.size(); ++checked) {
      auto msg = nlohmann::json::parse(queued_[checked], nullptr, false);
      if (msg.is_object() && msg.contains("id") && msg["id"] == id &&
          (msg.contains("result") || msg.contains("error"))) {
        queued_.erase(queued_.begin() + static_cast<std::ptrdiff_t>(checked));
        return msg;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms || outEOF_) return std::nullopt;
    pump(std::min(left, std::chrono::milliseconds(20)));
  }
}

std::optional<nlohmann::json> MCPSession::Call(const nlohmann::json& id, std::string_view method,
                                               const nlohmann::json& params, std::chrono::milliseconds timeout) {
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) req["params"] = params;
  if (!Send(req.dump())) return std::nullopt;
  return WaitResponse(id, timeout);
}

std::optional<int> MCPSession::Finish(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!outEOF_ && std::chrono::steady_clock::now() < until) pump(20ms);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  auto status = child_.Wait(std::max(left, std::chrono::milliseconds(1)));
  bool eof = false;
  for (int i = 0; i < 100; ++i) {  // the rest of stderr, bounded
    auto err = child_.Read(2, 10ms, &eof);
    if (!err || eof || err->empty()) break;
    errBuf_ += *err;
  }
  return status;
}

std::string MCPSession::Stderr() {
  bool eof = false;
  for (int i = 0; i < 100; ++i) {
    auto err = child_.Read(2, 0ms, &eof);
    if (!err || eof || err->empty()) break;
    errBuf_ += *err;
  }
  return errBuf_;
}

bool MCPSession::WaitStderr(std::string_view text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    bool eof = false;
    auto err = child_.Read(2, 20ms, &eof);
    if (err) errBuf_ += *err;
  }
}

std::map<int, int> MCPSession::AnswerCounts() const {
  std::map<int, int> answers;
  for (const auto& line : allLines_) {
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_object() && msg.contains("id") && msg["id"].is_number_integer())
      ++answers[msg["id"].get<int>()];
  }
  return answers;
}

}  // namespace vexa::testing
