#include "output_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mailfile {
namespace {

using namespace std::string_literals;

struct Case {
  std::string line, written;
};

std::string Entry(std::string_view line) {
  std::string out = "<";  // what stands in front is no part of the line
  AddEntryLine(out, line);
  return out.substr(1);
}

std::string Head(std::string_view line) {
  std::string out = "<";
  AddEntryHead(out, line);
  return out.substr(1);
}

std::string Reply(std::string_view line) {
  std::string out = "<";
  AddReplyLine(out, line);
  return out.substr(1);
}

std::string Value(std::string_view value) {
  std::string out;
  AddReplyValue(out, value);
  return out;
}

const std::string k78(78, 'x');

TEST(OutputLineTest, EntryBodyLines) {
  const Case cases[] = {
      {"", ""},
      {"Hello, world", "Hello, world"},
      {"\ttab and \xe4\xff 8-bit", "\ttab and \xe4\xff 8-bit"},
      {" /EX", " /EX"},
      {"/E", "/E"},
      {"/ACK", "/ACK"},
      {"/EX ", " /EX "},
      {"/ex\t", " /ex\t"},
      {"/EXIT", " /EXIT"},
      {"/Ex.", " /Ex."},
      {"/Ab", " /Ab"},
      {"/abort", " /abort"},
      // NUL and Ctrl-Z go; what they stood between joins.
      {"a\0b\x1a"
       "c"s,
       "abc"},
      {"/\0EX"s, " /EX"},
      {"NUL at the end\0"s, "NUL at the end"},
      // A lone CR before the line end goes; any other breaks the line.
      {"a\r", "a"},
      {"a\rb", "a\r\nb"},
      {"\r", ""},
      {"a\r\r", "a\r\n"},
      {"\ra", "\r\na"},
      {"x\r/EX \rSP dk9zz < oe3abc", "x\r\n /EX \r\nSP dk9zz < oe3abc"},
      {"a\r\0"s, "a"},
      // Pieces of 79 bytes, counted on the line as written.
      {"x" + k78 + "/EX", "x" + k78 + " /EX"},
      {k78 + "/EX", k78 + "/EX"},
      {"x" + k78 + "x" + k78 + "/ab", "x" + k78 + "x" + k78 + " /ab"},
      // The blank in front of piece 0 moves the bytes behind it by one.
      {"/EX" + std::string(75, 'y') + "/EX",
       " /EX" + std::string(75, 'y') + " /EX"},
      {"/EX" + std::string(76, 'y') + "/EX",
       " /EX" + std::string(76, 'y') + "/EX"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Entry(c.line), c.written) << testing::PrintToString(c.line);
    // A line the cheap test passes goes as it stands.
    if (EntryLinePlain(c.line)) {
      EXPECT_EQ(c.written, c.line);
    }
  }
  EXPECT_TRUE(EntryLinePlain("Hello"));
  EXPECT_TRUE(EntryLinePlain("a/EX"));
  EXPECT_FALSE(EntryLinePlain("x" + k78 + "/"));
  EXPECT_FALSE(EntryLinePlain("a\rb"));
}

TEST(OutputLineTest, SendAndTitleLines) {
  const Case cases[] = {
      {"SP CALL1@BBS1 < call2", "SP CALL1@BBS1 < call2"},
      {"Test", "Test"},
      {"/ex", " /ex"},
      {"/EXIT now", " /EXIT now"},
      {"/AB", " /AB"},
      {"SP a\rb < c\x1a\0d"s, "SP ab < cd"},
      {"s\r", "s"},
      {"x\r/EX", "x/EX"},
      {"\0/EX"s, " /EX"},
      {"SP " + std::string(76, 'a') + "/EX < b",
       "SP " + std::string(76, 'a') + " /EX < b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Head(c.line), c.written) << testing::PrintToString(c.line);
  }
}

TEST(OutputLineTest, ReplyLines) {
  const Case cases[] = {
      {"", ""},
      {"Hello", "Hello"},
      {"/EX ", " /EX "},
      {"/exit", " /exit"},
      {"/AB", "/AB"},  // only the end line is known to the mail software
      {"x" + k78 + "/EX", "x" + k78 + "/EX"},  // and only at the start
      {"NUL \0 stays"s, "NUL \0 stays"s},
      {"a\x1a"
       "b",
       "ab"},
      {"a\r", "a"},
      {"a\r/EX\rb", "a\r\n /EX\r\nb"},
      {"\x1a/EX", " /EX"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reply(c.line), c.written) << testing::PrintToString(c.line);
    if (ReplyLinePlain(c.line)) {
      EXPECT_EQ(c.written, c.line);
    }
  }
  EXPECT_TRUE(ReplyLinePlain("a\0b"s));
  EXPECT_FALSE(ReplyLinePlain("/"));
  EXPECT_EQ(Value(" call2"), " call2");
  EXPECT_EQ(Value("a\rb\x1a"
                  "c\0"s),
            "abc\0"s);
}

TEST(OutputLineTest, EveryControlByteIsSeen) {
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (char c : {'\0', '\r', '\x1a'}) {
        std::string line(size, 'a');
        line[at] = c;
        EXPECT_FALSE(EntryLinePlain(line)) << size << " " << at;
        // Told that it holds none, the test looks at its pieces only.
        EXPECT_TRUE(EntryLinePlain(line, true));
      }
      std::string tab(size, '\xff');
      tab[at] = '\t';
      EXPECT_TRUE(EntryLinePlain(tab));
    }
  }
}

// A line added in pieces is written as the line added whole, wherever it
// is cut: the BBS's pieces run on across them, and an end, a doubled line
// end or a byte left out may stand across a cut.
TEST(OutputLineTest, LineInPiecesIsTheLineWhole) {
  const std::string alphabet = "/EXexABab \r\0\x1a"s;
  std::uint32_t seed = 1;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  std::vector<std::string> lines = {"", "/EX", "a\r\r", "\r\0\r",
                                    std::string(78, 'a') + "/EX" + "\r\0"};
  for (int i = 0; i < 300; ++i) {
    std::string line(std::string(next(200), 'a'));
    for (std::size_t n = next(60); n > 0; --n) {
      line.insert(next(static_cast<std::uint32_t>(line.size()) + 1), 1,
                  alphabet[next(static_cast<std::uint32_t>(alphabet.size()))]);
    }
    lines.push_back(line);
  }
  for (bool entry : {true, false}) {
    for (const std::string& line : lines) {
      std::string whole;
      LineInPieces(entry).Add(whole, line, true);
      // Cut once at every place, and in many pieces at random.
      for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        std::string out;
        LineInPieces pieces(entry);
        pieces.Add(out, std::string_view(line).substr(0, cut), false);
        pieces.Add(out, std::string_view(line).substr(cut), true);
        ASSERT_EQ(out, whole)
            << entry << " " << cut << " " << testing::PrintToString(line);
      }
      std::string out;
      LineInPieces pieces(entry);
      std::string_view rest = line;
      while (!rest.empty()) {
        std::size_t n = next(6);
        pieces.Add(out, rest.substr(0, n), false);
        rest.remove_prefix(std::min(n, rest.size()));
      }
      pieces.Add(out, "", true);
      ASSERT_EQ(out, whole) << entry << " " << testing::PrintToString(line);
    }
  }
  // And the same as ever, whole.
  EXPECT_EQ(Entry(std::string(79, 'a') + "/ex"), std::string(79, 'a') + " /ex");
  EXPECT_EQ(Reply("a\r/EX"), "a\r\n /EX");
}

}  // namespace
}  // namespace mailfile
