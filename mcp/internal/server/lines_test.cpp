#include "mcp/internal/server/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vexa::mcp::server {
namespace {

// Reads `input` at most `chunk` bytes at a time, so that lines and line ends
// straddle reads.
std::vector<std::string> ReadAll(const std::string& input, size_t chunk, std::string* error = nullptr) {
  size_t pos = 0;
  lineReader reader([&](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min({size, chunk, input.size() - pos});
    std::memcpy(buf, input.data() + pos, n);
    pos += n;
    return n;
  });
  std::vector<std::string> lines;
  for (int guard = 0; guard < 100000; ++guard) {
    auto next = reader.Next();
    if (!next) {
      if (error != nullptr) *error = next.error().message();
      break;
    }
    if (!*next) break;
    lines.emplace_back(**next);
  }
  return lines;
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
  size_t pos = 0;
  const std::string input = "short\n" + big + "\nafter\n";
  lineReader reader([&](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min(size, input.size() - pos);
    std::memcpy(buf, input.data() + pos, n);
    pos += n;
    return n;
  });
  EXPECT_EQ(reader.capacity(), kReadBufferStart);
  EXPECT_EQ(**reader.Next(), "short");
  EXPECT_EQ(**reader.Next(), big);
  EXPECT_EQ(reader.capacity(), 4u * 1024 * 1024);
  EXPECT_EQ(**reader.Next(), "after");
  EXPECT_FALSE(*reader.Next());
  EXPECT_EQ(reader.capacity(), kReadBufferStart);
}

TEST(LineReaderTest, ReadErrorsStick) {
  int calls = 0;
  lineReader reader([&](char* buf, size_t) -> Result<size_t> {
    if (++calls == 1) {
      std::memcpy(buf, "ok\npart", 7);
      return 7;
    }
    return Fail(Error::New("read failed"));
  });
  EXPECT_EQ(**reader.Next(), "ok");
  for (int i = 0; i < 2; ++i) {
    auto r = reader.Next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "read failed");
  }
  EXPECT_EQ(calls, 2);
}

TEST(BufferedWriterTest, KeepsTheFirstErrorAndPassesBigWritesThrough) {
  std::vector<size_t> writes;
  bool fail = false;
  bufferedWriter w([&](std::string_view d) -> Result<void> {
    if (fail) return Fail(Error::New("broken pipe"));
    writes.push_back(d.size());
    return {};
  });
  w.Write("abc");
  w.Write("\n");
  ASSERT_TRUE(w.Flush().has_value());
  w.Write(std::string(3000, 'a'));
  w.Write(std::string(3000, 'b'));  // fills the buffer, flushes 4096, keeps the rest
  ASSERT_TRUE(w.Flush().has_value());
  w.Write(std::string(10000, 'c'));  // empty buffer: straight through
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(writes, (std::vector<size_t>{4, 4096, 1904, 10000}));

  fail = true;
  w.Write("x");
  EXPECT_FALSE(w.Flush().has_value());
  fail = false;
  w.Write("y");
  auto r = w.Flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "broken pipe");
}

}  // namespace
}  // namespace vexa::mcp::server
