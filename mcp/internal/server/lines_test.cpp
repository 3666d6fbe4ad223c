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
std::vector<std::string> Feed(lineReader& reader, const std::string& input, size_t chunk,
                              std::string* error = nullptr) {
  size_t pos = 0;
  std::vector<std::string> lines;
  for (int guard = 0; guard < 10000000; ++guard) {
    while (auto line = reader.Next()) lines.emplace_back(*line);
    if (reader.Ended()) break;
    auto space = reader.Space();
    if (!space) {
      if (error != nullptr) *error = space.error().message();
      break;
    }
    const size_t n = std::min({space->size(), chunk, input.size() - pos});
    std::memcpy(space->data(), input.data() + pos, n);
    pos += n;
    reader.Commit(n);
  }
  return lines;
}

std::vector<std::string> ReadAll(const std::string& input, size_t chunk) {
  lineReader reader;
  return Feed(reader, input, chunk);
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
      EXPECT_EQ(ReadAll(c.input, chunk), c.want);
    }
  }
}

TEST(LineReaderTest, GrowsUpToTheLimitAndGivesTheMemoryBack) {
  const std::string big(3 * 1024 * 1024, 'x');
  lineReader reader;
  EXPECT_EQ(reader.capacity(), kReadBufferStart);
  auto space = reader.Space();
  ASSERT_TRUE(space.has_value());
  std::memcpy(space->data(), "short\n", 6);
  reader.Commit(6);
  EXPECT_EQ(*reader.Next(), "short");
  EXPECT_FALSE(reader.Next().has_value());
  EXPECT_EQ(Feed(reader, big + "\nafter\n", 1 << 20), (std::vector<std::string>{big, "after"}));
  EXPECT_EQ(reader.capacity(), kReadBufferStart) << "the big line's memory was given back";
}

TEST(LineReaderTest, ALineMustFitWithItsLineEnd) {
  for (size_t extra : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(extra);
    lineReader reader(1024);
    std::string error;
    auto lines = Feed(reader, std::string(1023 + extra, 'x') + "\nnext\n", 100, &error);
    if (extra == 0) {
      EXPECT_EQ(lines.size(), 2u);
      EXPECT_EQ(error, "");
    } else {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(error, kErrLineTooLong.text());
    }
  }
}

}  // namespace
}  // namespace vexa::mcp::server
