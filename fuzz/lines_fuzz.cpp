// The stdio line reader against a plain reference splitter. The input is a
// small script: a size limit, the sizes of the reads that deliver the stream,
// where (if anywhere) a read fails, and the stream itself as literal pieces
// and runs of one byte, so that a few bytes of input can make lines of
// megabytes and the buffer grows and shrinks.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "mcp/internal/server/lines.h"

namespace {

enum class End { kEndOfInput, kTooLong, kReadError };

// ---- The reader under test (the only part that knows its interface) ----

using vexa::mcp::server::ReadFunc;

// Reads every line, handing each to `on_line`, and tells how the input ended.
End readAllLines(ReadFunc read, size_t max, const std::function<void(std::string_view)>& on_line) {
  vexa::mcp::server::lineReader reader(std::move(read), max);
  for (;;) {
    auto next = reader.Next();
    FUZZ_CHECK(reader.capacity() <= max);
    if (!next) {
      const End end =
          next.error().Is(vexa::mcp::server::kErrLineTooLong) ? End::kTooLong : End::kReadError;
      // A failed reader keeps failing the same way.
      auto again = reader.Next();
      FUZZ_CHECK(!again && again.error().message() == next.error().message());
      return end;
    }
    if (!*next) {
      FUZZ_CHECK(reader.Next() && !*reader.Next());
      return End::kEndOfInput;
    }
    on_line(**next);
  }
}

// ---- The reference ----

struct Outcome {
  std::vector<std::string_view> lines;  // views into the stream
  End end = End::kEndOfInput;
};

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Lines end at a line feed (a carriage return before it is dropped); a last
// line without one counts. A line that does not fit in `max` bytes with its
// line end is an error, and so is a read failure at `fail_at`; lines after
// either are never seen.
Outcome reference(std::string_view stream, size_t max, std::optional<size_t> fail_at) {
  Outcome out;
  const std::string_view avail = fail_at ? stream.substr(0, *fail_at) : stream;
  size_t pos = 0;
  for (;;) {
    const size_t lf = avail.find('\n', pos);
    if (lf == std::string_view::npos) {
      const size_t pending = avail.size() - pos;
      if (pending >= max) {
        out.end = End::kTooLong;
      } else if (fail_at) {
        out.end = End::kReadError;
      } else if (pending > 0) {
        out.lines.push_back(withoutCR(avail.substr(pos)));
      }
      return out;
    }
    if (lf - pos + 1 > max) {
      out.end = End::kTooLong;
      return out;
    }
    out.lines.push_back(withoutCR(avail.substr(pos, lf - pos)));
    pos = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Megabyte lines cost time on every run, so they get one choice in eight.
  size_t max = 0, longest_run = 0, most = 0;
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
    case 1:
    case 2:
    case 3:  // tiny limits: every boundary is close
      max = in.ConsumeIntegralInRange<size_t>(1, 300);
      longest_run = 4 * max;
      most = 64 * 1024;
      break;
    case 4:
    case 5:
    case 6:  // around the first buffer size: growth by doubling
      max = in.ConsumeIntegralInRange<size_t>(vexa::mcp::server::kReadBufferStart / 2,
                                              4 * vexa::mcp::server::kReadBufferStart);
      longest_run = 2 * max;
      most = 1 << 20;
      break;
    default:  // large: lines past a megabyte, and the buffer given back after them
      max = 4 << 20;
      longest_run = 3 << 20;
      most = 5 << 20;
      break;
  }
  std::vector<size_t> reads(in.ConsumeIntegralInRange<size_t>(1, 8));
  for (auto& n : reads)
    n = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, 16)
                         : in.ConsumeIntegralInRange<size_t>(1, 1 << 22);
  const bool fails = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  const size_t fail_pick = in.ConsumeIntegral<size_t>();

  std::string stream;
  while (in.remaining_bytes() > 0 && stream.size() < most) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1:
        stream += in.ConsumeRandomLengthString(64);
        break;
      default: {
        static constexpr char kBytes[] = {'\n', '\r', 'x', '\0'};
        const char c = in.ConsumeBool() ? kBytes[in.ConsumeIntegralInRange<int>(0, 3)]
                                        : in.ConsumeIntegral<char>();
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, longest_run);
        stream.append(std::min(n, most - stream.size()), c);
        break;
      }
    }
  }
  std::optional<size_t> fail_at;
  if (fails) fail_at = fail_pick % (stream.size() + 1);

  size_t pos = 0, turn = 0;
  const size_t until = fail_at.value_or(stream.size());
  // Tiny reads over megabytes would spend the run in the read callback.
  const size_t least_read = std::max<size_t>(1, stream.size() / 4096);
  ReadFunc read = [&](char* buf, size_t cap) -> vexa::Result<size_t> {
    FUZZ_CHECK(cap > 0);
    if (pos == until) {
      if (fail_at) return vexa::Fail(vexa::Error::New("injected read failure"));
      return size_t{0};
    }
    const size_t n =
        std::min({cap, std::max(least_read, reads[turn++ % reads.size()]), until - pos});
    std::copy_n(stream.data() + pos, n, buf);
    pos += n;
    return n;
  };
  const Outcome want = reference(stream, max, fail_at);
  size_t seen = 0;
  const End end = readAllLines(read, max, [&](std::string_view line) {
    FUZZ_CHECK(seen < want.lines.size());
    FUZZ_CHECK(line == want.lines[seen]);
    ++seen;
  });
  FUZZ_CHECK(end == want.end);
  FUZZ_CHECK(seen == want.lines.size());
  return 0;
}
