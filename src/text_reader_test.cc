#include "text_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"

namespace dos {
namespace {

using namespace std::string_literals;

struct ReadLine {
  std::string text;
  bool ended;
  std::uint64_t offset;
  bool operator==(const ReadLine&) const = default;
};

std::vector<ReadLine> ReadAll(const std::string& bytes) {
  ScratchDir dir;
  dir.Write("f", bytes);
  TextReader reader;
  EXPECT_EQ(reader.Open(dir.Path("f")), 0);
  std::vector<ReadLine> lines;
  Line line;
  while (reader.Next(line)) {
    lines.push_back({std::string(line.text), line.ended, line.offset});
  }
  EXPECT_EQ(reader.error(), 0);
  return lines;
}

TEST(TextReaderTest, LineEndsAndOffsets) {
  const struct {
    std::string bytes;
    std::vector<ReadLine> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nbc\r\n", {{"a", true, 0}, {"bc", true, 3}}},
      {"a\nb", {{"a", true, 0}, {"b", false, 2}}},
      {"\r\n\r\n", {{"", true, 0}, {"", true, 2}}},
      {"a\rb\r\n", {{"a\rb", true, 0}}},  // a lone CR is ordinary
      {"a\r\r\n", {{"a\r", true, 0}}},
      {"a\r", {{"a\r", false, 0}}},
      {"a\0b\xff\r\n"s, {{"a\0b\xff"s, true, 0}}},
      {"a\r\nb\x1a"
       "c\r\n",
       {{"a", true, 0}, {"b", false, 3}}},
      {"\x1a"
       "a\r\n",
       {}},
      {"a\r\n\x1a", {{"a", true, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(c.bytes), c.lines) << testing::PrintToString(c.bytes);
  }
}

TEST(TextReaderTest, LongLinesAreReadWhole) {
  std::string longer(300000, 'x');
  longer[70000] = '\r';  // a lone CR across a buffer refill
  auto lines = ReadAll("short\r\n" + longer + "\r\nlast");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], (ReadLine{longer, true, 7}));
  EXPECT_EQ(lines[2], (ReadLine{"last", false, 7 + longer.size() + 2}));
}

TEST(TextReaderTest, CrLfSplitAcrossRefill) {
  // The CR ends one read chunk and the LF begins the next.
  std::string first(64 * 1024 - 1, 'y');
  auto lines = ReadAll(first + "\r\nz\r\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, first);
  EXPECT_EQ(lines[1], (ReadLine{"z", true, first.size() + 2}));
}

TEST(TextReaderTest, OffsetIsWhereTheNextLineBegins) {
  ScratchDir dir;
  dir.Write("f",
            "a\r\nbc\nd\x1a"
            "e");
  TextReader reader;
  ASSERT_EQ(reader.Open(dir.Path("f")), 0);
  Line line;
  std::vector<std::uint64_t> offsets = {reader.offset()};
  while (reader.Next(line)) offsets.push_back(reader.offset());
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 3, 6, 7}));
}

TEST(TextReaderTest, ErrorsAreReported) {
  ScratchDir dir;
  TextReader missing;
  EXPECT_EQ(missing.Open(dir.Path("none")), ENOENT);
  TextReader directory;
  EXPECT_EQ(directory.Open(dir.path()), EISDIR);
  Line line;
  EXPECT_FALSE(directory.Next(line));
}

}  // namespace
}  // namespace dos
