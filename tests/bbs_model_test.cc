// The model of the BBS import against the measured facts' own examples.
#include "bbs_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bbs {
namespace {

using namespace std::string_literals;

Message Msg(std::string to, std::string from, std::string title,
            std::vector<std::string> body, std::string route = "",
            char type = 'P') {
  return {type,
          std::move(to),
          std::move(route),
          std::move(from),
          std::move(title),
          std::move(body)};
}

std::vector<Outcome> Outcomes(std::string_view file) {
  std::vector<Outcome> o;
  for (const Pass& p : ReadAll(file)) o.push_back(p.outcome);
  return o;
}

const std::string kEntry = "SP DK5XY < OE3ABC\r\nTitle\r\n\r\nHello\r\n/EX\r\n";

TEST(BbsModelTest, StoresAnEntry) {
  EXPECT_EQ(Import(kEntry), std::vector<Message>{Msg("DK5XY", "OE3ABC", "Title",
                                                     {"", "Hello"})});
  EXPECT_EQ(Import(kEntry + kEntry).size(), 2u);
  // Ordinary text, 8-bit bytes, tabs and blanks stored as they are.
  EXPECT_EQ(
      Import("sp dk5xy < oe3abc\r\nt\r\nNNNN\r\n***\r\n.\r\n/ACK\r\n"
             "R:x\r\n \xe4\t \r\n /EX\r\n/EX\r\n")[0],
      Msg("DK5XY", "oe3abc", "t",
          {"NNNN", "***", ".", "/ACK", "R:x", " \xe4\t ", " /EX"}, "", 'p'));
  EXPECT_TRUE(Import("").empty());
  EXPECT_TRUE(Import("no entry\r\n").empty());
}

TEST(BbsModelTest, EveryPieceThatBeginsWithExEndsTheEntry) {
  for (std::string end : {"/EX", "/EX ", "/ex\t", "/EXIT", "/Ex."}) {
    SCOPED_TRACE(end);
    EXPECT_EQ(Import("SP A < B\r\nt\r\nbody\r\n" + end + "\r\n"),
              std::vector<Message>{Msg("A", "B", "t", {"body"})});
  }
  // A piece begins every 79 bytes of a line; long lines are otherwise
  // stored whole.
  const std::string x78(78, 'x'), x79(79, 'x');
  EXPECT_EQ(Import("SP A < B\r\nt\r\n" + x78 + "/EX\r\n/EX\r\n")[0].body,
            std::vector<std::string>{x78 + "/EX"});
  EXPECT_EQ(Import("SP A < B\r\nt\r\n" + x79 + "/EX\r\n")[0].body,
            std::vector<std::string>{x79});
  EXPECT_EQ(Import("SP A < B\r\nt\r\n" + x79 + x79 + "/ex\r\n")[0].body,
            std::vector<std::string>{x79 + x79});
  const std::string long_line = x79 + "\xe4\xff" + x79 + "/" + x78 + " /EX";
  EXPECT_EQ(Import("SP A < B\r\nt\r\n" + long_line + "\r\n/EX\r\n")[0].body,
            std::vector<std::string>{long_line});
  // CRs are counted in the pieces, then deleted.
  EXPECT_EQ(Import("SP A < B\r\nt\r\n\r" + x78 + "/EX\r\n")[0].body,
            std::vector<std::string>{x78});
}

TEST(BbsModelTest, AbortThrowsTheEntryAway) {
  EXPECT_EQ(Outcomes("SP A < B\r\nt\r\n/AB\r\n" + kEntry),
            (std::vector<Outcome>{Outcome::kAborted, Outcome::kStored}));
  EXPECT_EQ(Outcomes("SP A < B\r\nt\r\n/abort\r\n"),
            std::vector<Outcome>{Outcome::kAborted});
  EXPECT_EQ(Outcomes("SP A < B\r\nt\r\n" + std::string(79, 'x') + "/Ab\r\n"),
            std::vector<Outcome>{Outcome::kAborted});
}

TEST(BbsModelTest, LoneCrIsDeleted) {
  EXPECT_EQ(Import("SP A < B\r\nt\r\nx\r/EX\rafter\r\n/EX\r\n")[0].body,
            std::vector<std::string>{"x/EXafter"});
  // /EX CR after reads as /EXafter: an end.
  EXPECT_EQ(Import("SP A < B\r\nt\r\n/EX\rafter\r\n")[0].body,
            std::vector<std::string>{});
}

// After a premature end, lines are skipped up to one that begins with S
// and a blank in position 2 or 3: it begins a new entry.
TEST(BbsModelTest, PrematureEndThenSendLine) {
  EXPECT_EQ(Import("SP DL1AAA < OE3ABC\r\nHi\r\nline\r\n/EX \r\n"
                   "SP dk9zz < oe3abc\r\nInjected\r\n/EX\r\n"),
            (std::vector<Message>{Msg("DL1AAA", "OE3ABC", "Hi", {"line"}),
                                  Msg("DK9ZZ", "oe3abc", "Injected", {})}));
  EXPECT_EQ(Import("SP A < B\r\nt\r\n/EXIT\r\nskipped\r\nSxy z\r\nSo\r\n"
                   "So long\r\nbody\r\n/EX\r\n"),
            (std::vector<Message>{
                Msg("A", "B", "t", {}),
                Msg("LONG", std::string(kOwnCall), "body", {}, "", 'o')}));
  // The real entry behind is swallowed by the injected one.
  EXPECT_EQ(Import("SP A < B\r\nt\r\n/EX.\r\nS x\r\ninj\r\n" + kEntry),
            (std::vector<Message>{
                Msg("A", "B", "t", {}),
                Msg("X", std::string(kOwnCall), "inj",
                    {"SP DK5XY < OE3ABC", "Title", "", "Hello"}, "", 0)}));
}

TEST(BbsModelTest, NulOrCtrlZJoinsTheNextLine) {
  for (char c : {'\0', '\x1a'}) {
    SCOPED_TRACE(static_cast<int>(c));
    // In the last body line: the end line joins it, and the entry swallows
    // the next.
    EXPECT_EQ(
        Import("SP A < B\r\nt\r\nlast"s + c + "dropped\r\n/EX\r\n" + kEntry),
        (std::vector<Message>{
            Msg("A", "B", "t",
                {"last/EX", "SP DK5XY < OE3ABC", "Title", "", "Hello"})}));
  }
  // A line of a Ctrl-Z alone vanishes; Ctrl-Z does not end the entry.
  EXPECT_EQ(Import("SP A < B\r\nt\r\na\r\n\x1a\r\nb\r\n/EX\r\n")[0].body,
            (std::vector<std::string>{"a", "b"}));
}

TEST(BbsModelTest, NoEndLineDropsTheEntry) {
  EXPECT_EQ(Outcomes(kEntry + "SP A < B\r\nt\r\nbody\r\n"),
            (std::vector<Outcome>{Outcome::kStored, Outcome::kNoEnd}));
  EXPECT_EQ(Outcomes(kEntry + "SP A < B\r\nt\r\n/EX"),
            (std::vector<Outcome>{Outcome::kStored, Outcome::kStored}));
  EXPECT_EQ(Outcomes("SP A < B"), std::vector<Outcome>{Outcome::kNoEnd});
}

TEST(BbsModelTest, SendLine) {
  const struct {
    std::string line;
    std::string to, route, from, why;  // why empty: stored
  } cases[] = {
      {"SP dk5xy < oe3abc", "DK5XY", "", "oe3abc", ""},
      {"SP dk5xy@db0xyz.ampr.org < oe3abc", "DK5XY", "db0xyz.ampr.org",
       "oe3abc", ""},
      {"SP DK5XY @ DB0XYZ < OE3ABC", "DK5XY", "DB0XYZ", "OE3ABC", ""},
      {"SP DK5X-1 < a", "DK5X-1", "", "a", ""},
      {"SP DK5XY-1 < a", "DK5XY-1", "", "a", "addressee of 7 characters"},
      {"SP a.b < c", "A.B", "", "c", "addressee with a '.'"},
      {"SP  < c", "", "", "c", "addressee of 0 characters"},
      {"SP X < Hans Muster <dl9zz", "X", "", "Hans Muster <dl9zz",
       "sender of two words"},
      {"SP X < oe3abc-5", "X", "", "oe3abc-5", "sender of 8 characters"},
      {"SP X < postmaster", "X", "", "postmaster", "sender of 10 characters"},
      {"SP X", "X", "", std::string(kOwnCall), ""},
      {"SP X <  ", "X", "", std::string(kOwnCall), ""},
      {"SP (null) < (null)", "(NULL)", "", "(null)", ""},
      // Not measured; taken as rejected.
      {"SP X@ABCDEFG < a", "X", "ABCDEFG", "a", "route ABCDEFG"},
      {"SP X@A. < a", "X", "A.", "a", "route A."},
      {"SP X Y < a", "X", "", "a", "words between the addressee and '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Pass p = ReadEntry(c.line + "\r\nt\r\n/EX\r\n", 0);
    EXPECT_EQ(p.outcome, c.why.empty() ? Outcome::kStored : Outcome::kRejected);
    EXPECT_EQ(p.message.to, c.to);
    EXPECT_EQ(p.message.route, c.route);
    EXPECT_EQ(p.message.from, c.from);
    EXPECT_EQ(p.why, c.why);
  }
  // A rejected entry is read up to its end line, silently.
  EXPECT_EQ(
      Import("SP TOOLONG < x\r\nt\r\nSP DK1AA < y\r\n/EX\r\n" + kEntry),
      std::vector<Message>{Msg("DK5XY", "OE3ABC", "Title", {"", "Hello"})});
  // At 78 bytes or more the send line's tail spills into the title.
  const std::string send = "SP DK5XY < OE3ABC" + std::string(61, ' ');
  EXPECT_EQ(Import(send + "\r\nTitle\r\nbody\r\n/EX\r\n")[0],
            Msg("DK5XY", "OE3ABC", "", {"Title", "body"}));
  EXPECT_EQ(Import(send.substr(0, 77) + "\r\nTitle\r\nbody\r\n/EX\r\n")[0],
            Msg("DK5XY", "OE3ABC", "Title", {"body"}));
}

TEST(BbsModelTest, Title) {
  const std::string a60(60, 'a');
  const struct {
    std::string line, title;
    std::vector<std::string> body;  // behind the title line's own "b"
  } cases[] = {
      {"  Hello  ", "Hello", {}},
      {a60 + "bbbbb", a60, {}},
      {std::string(77, 'c'), std::string(60, 'c'), {}},
      {std::string(78, 'c'), std::string(60, 'c'), {""}},
      {std::string(79, 'c'), std::string(60, 'c'), {""}},
      {std::string(79, 'c') + std::string(21, 'd'),
       std::string(60, 'c'),
       {std::string(21, 'd')}},
      {"Ti\x1atle", "Ti", {}},
      {"/EX", "/EX", {}},
      {"/AB", "/AB", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Message> m =
        Import("SP A < B\r\n" + c.line + "\r\nb\r\n/EX\r\n");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].title, c.title);
    std::vector<std::string> body = c.body;
    body.push_back("b");
    EXPECT_EQ(m[0].body, body);
  }
  // No title line: the first body line is the title; with no body either,
  // the end line is, and the next entry is the body.
  EXPECT_EQ(Import("SP A < B\r\nbody\r\n/EX\r\n")[0],
            Msg("A", "B", "body", {}));
  EXPECT_EQ(Import("SP A < B\r\n/EX\r\n" + kEntry),
            std::vector<Message>{Msg(
                "A", "B", "/EX", {"SP DK5XY < OE3ABC", "Title", "", "Hello"})});
}

// One pass per entry, from the offset the last pass left.
TEST(BbsModelTest, ReadsOneEntryPerPass) {
  const std::string two = kEntry + "junk\r\n" + kEntry;
  Pass first = ReadEntry(two, 0);
  EXPECT_EQ(first.outcome, Outcome::kStored);
  EXPECT_EQ(first.begin, 0u);
  EXPECT_EQ(first.next, kEntry.size());
  EXPECT_FALSE(first.at_end);
  Pass second = ReadEntry(two, first.next);
  EXPECT_EQ(second.outcome, Outcome::kStored);
  EXPECT_EQ(second.begin, kEntry.size() + 6);
  EXPECT_EQ(second.next, two.size());
  EXPECT_TRUE(second.at_end);
  EXPECT_EQ(ReadEntry(two, two.size()).outcome, Outcome::kNone);
  // A writer halfway through an entry: the pass reaches the end of the
  // file inside it and drops it.
  Pass half = ReadEntry(kEntry + "SP A < B\r\nt\r\n", kEntry.size());
  EXPECT_EQ(half.outcome, Outcome::kNoEnd);
  EXPECT_TRUE(half.at_end);
}

}  // namespace
}  // namespace bbs
