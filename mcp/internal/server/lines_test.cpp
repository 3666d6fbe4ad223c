#include "mcp/internal/server/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vexa::mcp::server {
namespace {

// Feeds `input` to `reader` at most `chunk` bytes at a time, as the event loop
// does when the input is ready, and takes every line out.
// A dropped line shows as "<too long>".
std::vector<std::string> feed(lineReader& reader, const std::string& input, size_t chunk) {
  size_t pos = 0;
  std::vector<std::string> lines;
  for (int guard = 0; guard < 10000000; ++guard) {
    while (auto line = reader.Next()) lines.emplace_back(line->TooLong ? "<too long>" : std::string(line->Text));
    if (reader.Ended()) break;
    auto space = reader.Space();
    const size_t n = std::min({space.size(), chunk, input.size() - pos});
    std::memcpy(space.data(), input.data() + pos, n);
    pos += n;
    reader.Commit(n);
  }
  return lines;
}

std::vector<std::string> readAll(const std::string& input, size_t chunk) {
  lineReader reader;
  return feed(reader, input, chunk);
}

TEST(LineReaderTest, SplitsLinesWhateverTheReadSizes) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"line feeds", "a\nbb\n", {"a", "bb"}},
      {"CRLF", "a\r\nbb\r\n", {"a", "bb"}},
      {"only the CR right before the LF goes", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"empty lines kept for the caller to skip", "\n\r\n\n", {"", "", ""}},
      {"last line without line feed", "a\nlast", {"a", "last"}},
      {"last line ending in CR", "a\nlast\r", {"a", "last"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      EXPECT_EQ(readAll(c.input, chunk), c.want);
    }
  }
}

TEST(LineReaderTest, GrowsUpToTheLimitAndGivesTheMemoryBack) {
  const std::string big(3 * 1024 * 1024, 'x');
  lineReader reader;
  EXPECT_EQ(reader.Capacity(), kReadBufferStart);
  auto space = reader.Space();
  std::memcpy(space.data(), "short\n", 6);
  reader.Commit(6);
  EXPECT_EQ(reader.Next()->Text, "short");
  EXPECT_FALSE(reader.Next().has_value());
  EXPECT_EQ(feed(reader, big + "\nafter\n", 1 << 20), (std::vector<std::string>{big, "after"}));
  EXPECT_EQ(reader.Capacity(), kReadBufferStart) << "the big line's memory was given back";
}

TEST(LineReaderTest, ALineTooLongIsDroppedAndReadingGoesOn) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::string fits(1023, 'x');  // with its line feed, exactly the 1024-byte limit
  const std::string over(1024, 'y');
  const std::vector<Case> cases = {
      {"fits with its line end", fits + "\nnext\n", {fits, "next"}},
      {"one byte over", over + "\nnext\n", {"<too long>", "next"}},
      {"far over, CRLF", std::string(5000, 'z') + "\r\nnext\r\n", {"<too long>", "next"}},
      {"two in a row", over + "\n" + over + over + "\nlast", {"<too long>", "<too long>", "last"}},
      {"too long at the end", "first\n" + over, {"first", "<too long>"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{7}, size_t{100}, size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      lineReader reader(1024);
      EXPECT_EQ(feed(reader, c.input, chunk), c.want);
      EXPECT_LE(reader.Capacity(), 1024u) << "a dropped line holds no more than the limit";
    }
  }
}

}  // namespace
}  // namespace vexa::mcp::server
