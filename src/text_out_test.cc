#include "text_out.h"

#include <gtest/gtest.h>

#include <string>

#include "mail_text.h"

namespace mailside {
namespace {

using namespace std::string_literals;

// What a TextOut of the cap limit holds of utf8 added in pieces of piece
// bytes, and the size it counts.
struct Written {
  std::string text;
  std::size_t size = 0;
};
Written Write(std::string_view utf8, std::size_t limit,
              std::size_t piece = 1000) {
  TextOut out("UTF-8", limit);
  for (std::size_t at = 0; at < utf8.size(); at += piece) {
    out.Add(utf8.substr(at, piece));
  }
  out.Finish();
  return {out.text(), out.size()};
}

// The cap holds whole lines: the one that crosses it is held, with its
// line end, and what follows is only counted.
TEST(TextOut, CapHoldsWholeLines) {
  const std::string line(60, 'x');
  Written out = Write(line + "\n" + line + "\n" + line + "\n", 100);
  EXPECT_EQ(out.text, line + "\r\n" + line + "\r\n");
  EXPECT_EQ(out.size, 3 * 62u);
}

// A line longer than a piece of the rules that crosses the cap is held up
// to the piece that crosses it, and ended there: no text ends inside a
// line, where the end line behind it would join it.
TEST(TextOut, LongLineAcrossTheCapEndsItsLine) {
  const std::string line(200'000, 'y');
  for (std::size_t piece : {1000, 4096}) {
    SCOPED_TRACE(piece);
    Written out = Write("a\n" + line + "\nb\n", 16 * 1024, piece);
    EXPECT_EQ(out.size, 3 + line.size() + 2 + 3);
    ASSERT_TRUE(out.text.starts_with("a\r\nyyy"));
    EXPECT_TRUE(out.text.ends_with("y\r\n"));
    EXPECT_LT(out.text.size(), 70'000u);
    MailText text;
    text.text = out.text;
    EXPECT_TRUE(ExchangeMessage("A", "b", "", text).ends_with("y\r\n/EX\r\n"));
  }
}

// Every byte of a line stays but what would break it or end the text; a
// line of ours is one line, whatever the message put into it.
TEST(TextOut, LinesUnderTheTextRules) {
  TextOut out("UTF-8", 1 << 20);
  out.Add("/EX\nnul \0 here\r\n\x1a"s);
  out.Line("[Attachment \"a\r\n/EX\r\nb\", left out]");
  out.Finish();
  std::string text = out.text();
  EXPECT_EQ(text.find("\r\n/EX\r\n"), std::string::npos) << text;
  EXPECT_FALSE(text.starts_with("/EX\r\n")) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\x1a'), std::string::npos);
  EXPECT_NE(text.find("[Attachment \"a /EX b\", left out]\r\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace mailside
