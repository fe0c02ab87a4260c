#include "message_count.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"

namespace dos {
namespace {

using namespace std::string_literals;

Counted CountOf(const std::string& bytes, Split split, bool reasons = false) {
  ScratchDir dir;
  dir.Write("f", bytes);
  TextReader in;
  EXPECT_EQ(in.Open(dir.Path("f")), 0);
  Counted c = CountMessages(in, split, reasons);
  EXPECT_EQ(in.error(), 0);
  return c;
}

// As the two programs split a file into messages (their tests hold them
// to these cases too).
TEST(MessageCountTest, CountsAsEachProgramSplits) {
  const std::string body(5000, 'x');  // past the reader's runs of lines
  const std::string piece(kLinePiece, 'x');
  const struct {
    std::string bytes;
    std::uint64_t post, answer;
    bool open_end;
  } cases[] = {
      {"", 0, 0, false},
      {"\r\n\n\r\n", 0, 0, false},
      {"a\r\n/EX\r\n", 1, 1, false},
      {"a\r\n/EX\r\n\r\n\r\n", 1, 1, false},
      {"a\r\n/ex\r\nb\r\n/Ex\r\n", 2, 2, false},
      {"a\r\n/EX\r\nb", 2, 2, true},
      {"a\r\n/EX", 1, 1, false},  // an end line once the file is at rest
      // bbspost never takes the line a message begins with for an end
      // line; rebound answers an end line alone as a message of no lines.
      {"/EX\r\n/EX\r\n", 1, 2, false},
      {"a\r\n/EX\r\n/EX\r\nb\r\n/EX\r\n", 2, 3, false},
      {"/EX\r\n", 1, 1, false},
      // Empty lines open a bbspost message; rebound passes over them.
      {"\r\n/EX\r\n", 1, 1, false},
      {"\r\n\r\na\r\n/EX\r\n", 1, 1, false},
      // Lines that only look like end lines.
      {"a\r\n /EX\r\n/EX \r\nx/EX\r\n/EXX\r\n/EX\r\n", 1, 1, false},
      {"a\r\n" + body + "\r\n/b\r\n" + body + "\n/EX\nc\r\n/EX\r\n", 2, 2,
       false},
      {"a\r\n\0/EX\r\n\r\r\n/EX\r\n"s, 1, 1, false},
      // A line longer than a piece is judged on its first: its piece
      // behind reads "/EX", yet it is no end line.
      {"a\r\n" + piece + "/EX\r\n/EX\r\n", 1, 1, false},
      {piece + "/EX\r\n" + piece + "/EX\r\n/EX\r\n", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Counted post = CountOf(c.bytes, Split::kPost);
    EXPECT_EQ(post.messages, c.post);
    Counted answer = CountOf(c.bytes, Split::kAnswer);
    EXPECT_EQ(answer.messages, c.answer);
    EXPECT_EQ(answer.open_end, c.open_end);
  }
}

// From the line in front of each message of a set-aside file; behind an
// end line that a bbspost message begins with.
TEST(MessageCountTest, CountsReasonsOfASetAsideFile) {
  const std::string bad =
      "X-Set-Aside: one\r\nTo: a\r\n/EX\r\n"
      "\r\nX-Set-Aside: two\r\n/EX\r\n"
      "/EX\r\nX-Set-Aside: one\r\nTo: b\r\n/EX\r\n"
      "old\r\nX-Set-Aside: not in front\r\n/EX\r\n"
      "x-set-aside:one\r\n/EX\r\n";
  Counted c = CountOf(bad, Split::kPost, true);
  EXPECT_EQ(c.messages, 5u);
  EXPECT_EQ(c.reasons, (std::map<std::string, std::uint64_t>{
                           {"", 1}, {"one", 3}, {"two", 1}}));
  // A reason is taken from its line's first piece.
  const std::string piece(kLinePiece, 'x');
  c = CountOf("X-Set-Aside: big " + piece + "\r\n/EX\r\n" + piece +
                  "X-Set-Aside: no\r\n/EX\r\n",
              Split::kPost, true);
  EXPECT_EQ(c.reasons,
            (std::map<std::string, std::uint64_t>{
                {"", 1}, {"big " + piece.substr(0, kLinePiece - 17), 1}}));
  c = CountOf("\r\nX-Set-Aside: long\r\nFrom: a\r\n/EX\r\nx\r\n/EX\r\n",
              Split::kAnswer, true);
  EXPECT_EQ(c.reasons,
            (std::map<std::string, std::uint64_t>{{"", 1}, {"long", 1}}));
}

// By kind: the values quoted left out; past the limit, as others.
TEST(MessageCountTest, ReasonsCountByKind) {
  EXPECT_EQ(ReasonKind("message whose addressee \"C100000\" the BBS cannot "
                       "take (more than 6 characters)"),
            "message whose addressee \"...\" the BBS cannot take (more than 6 "
            "characters)");
  EXPECT_EQ(ReasonKind("automatic message (From: \"a \"b\" c\")"),
            "automatic message (From: \"...\")");
  EXPECT_EQ(ReasonKind("message without Subject: line"),
            "message without Subject: line");
  EXPECT_EQ(ReasonKind("a \" alone"), "a \" alone");
  std::string bad;
  for (int i = 0; i < 20; ++i) {
    bad += "X-Set-Aside: reason " + std::to_string(i) + "\r\n/EX\r\n";
    bad += "X-Set-Aside: message whose addressee \"" + std::to_string(i) +
           "\" the BBS cannot take (empty)\r\n/EX\r\n";
  }
  Counted c = CountOf(bad, Split::kPost, true);
  EXPECT_EQ(c.messages, 40u);
  EXPECT_EQ(c.reasons.size(), kMaxReasons);
  EXPECT_EQ(c.reasons.at(
                "message whose addressee \"...\" the BBS cannot take (empty)"),
            20u);
  EXPECT_EQ(c.other_reasons, 5u);
}

TEST(MessageCountTest, CountsEntriesAndAFrontPart) {
  const struct {
    std::string bytes;
    std::uint64_t whole;
    bool half;
  } cases[] = {
      {"", 0, false},
      {"SP A < B\r\ns\r\n/EX\r\nSP C < D\r\ns\r\n/EX\r\n", 2, false},
      {"SP A < B\r\ns\r\n/EX\r\nSP C < D\r\ns", 1, true},
      {"SP A < B\r\n /EX\r\n", 0, true},
      {"SP A < B\r\n/EX\r\nSP C < D\r\n/EX", 1, true},  // a write cut
      {"SP A < B\r\n/EX\r\n\x1a\x1a", 1, false},
      {std::string(kLinePiece, 'x') + "/EX\r\n", 0, true},  // in pieces
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.Write("f", c.bytes);
    TextReader in;
    ASSERT_EQ(in.Open(dir.Path("f")), 0);
    Entries e = CountEntries(in);
    EXPECT_EQ(e.whole, c.whole) << c.bytes;
    EXPECT_EQ(e.half, c.half) << c.bytes;
  }
}

}  // namespace
}  // namespace dos
