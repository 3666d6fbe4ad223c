// The stdio line reader against a plain reference splitter. The input is a
// small script: a size limit, the sizes of the reads that deliver the stream,
// and the stream itself as literal pieces and runs of one byte, so that a few
// bytes of input can make lines of megabytes, the buffer grows and shrinks,
// and lines too long for it are dropped.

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

// ---- The reader under test (the only part that knows its interface) ----

constexpr std::string_view kTooLong = "<too long>";

// Feeds `stream` to the reader the way the event loop does, each read as long
// as the next of `reads` allows, and hands each line it gives to `on_line`
// (kTooLong for a line it dropped).
void readAllLines(std::string_view stream, const std::vector<size_t>& reads, size_t max,
                  const std::function<void(std::string_view)>& on_line) {
  vexa::mcp::server::lineReader reader(max);
  size_t pos = 0, turn = 0;
  // Tiny reads over megabytes would spend the run feeding the reader.
  const size_t least_read = std::max<size_t>(1, stream.size() / 4096);
  for (;;) {
    while (auto line = reader.Next()) {
      FUZZ_CHECK(!line->TooLong || line->Text.empty());
      on_line(line->TooLong ? kTooLong : line->Text);
    }
    if (reader.Ended()) return;
    auto space = reader.Space();
    FUZZ_CHECK(!space.empty());
    FUZZ_CHECK(reader.Capacity() <= max);
    const size_t n = std::min({space.size(), std::max(least_read, reads[turn++ % reads.size()]), stream.size() - pos});
    std::copy_n(stream.data() + pos, n, space.data());
    pos += n;
    reader.Commit(n);
  }
}

// ---- The reference ----

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Lines end at a line feed (a carriage return before it is dropped); a last
// line without one counts. A line that does not fit in `max` bytes with its
// line end is dropped whole and reported as too long; reading goes on after it.
std::vector<std::string_view> reference(std::string_view stream, size_t max) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t lf = stream.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    if (last) lf = stream.size();
    if (lf - pos + 1 > max) {
      lines.push_back(kTooLong);
    } else {
      lines.push_back(withoutCR(stream.substr(pos, lf - pos)));
    }
    pos = lf + 1;
  }
  return lines;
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

  const std::vector<std::string_view> want = reference(stream, max);
  size_t seen = 0;
  readAllLines(stream, reads, max, [&](std::string_view line) {
    FUZZ_CHECK(seen < want.size());
    FUZZ_CHECK(line == want[seen]);
    ++seen;
  });
  FUZZ_CHECK(seen == want.size());
  return 0;
}
