#include "set_aside.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "progress.h"

namespace dos {
namespace {

TEST(SetAsideTest, NameHasTheExtensionBad) {
  const struct {
    std::string input, aside;
  } cases[] = {
      {"ECHO.OUT", "ECHO.BAD"},
      {"a.out", "a.BAD"},
      {"A", "A.BAD"},
      {"A.B.C", "A.B.BAD"},
      {"SUB.D\\A", "SUB.D\\A.BAD"},
      {"SUB\\A.OUT", "SUB\\A.BAD"},
      {"C:A.OUT", "C:A.BAD"},
      {"C:.X", "C:.X.BAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(AsideName(c.input), c.aside);
}

TEST(SetAsideTest, MessageWithoutEndLineIsClosedByOne) {
  EXPECT_EQ(Closing('\n', false), "/EX\r\n");
  EXPECT_EQ(Closing('\r', false), "\r\n/EX\r\n");
  EXPECT_EQ(Closing('b', false), "\r\n/EX\r\n");
  EXPECT_EQ(Closing('\n', true), "");
  EXPECT_EQ(Closing('X', true), "\r\n");  // "/EX" that the file's end ended
}

// In front of the header lines, behind the empty lines that separated the
// message from the one before; behind an end line that the message begins
// with, which in front of it would end a message of the reason alone (a
// stray Ctrl-Z makes it a body line). The message is read a piece at a
// time, whatever its size.
TEST(SetAsideTest, ReasonStandsInAHeaderLine) {
  const struct {
    std::string bytes, with;
  } cases[] = {
      {"To: a\r\n/EX\r\n", "X-Set-Aside: why\r\nTo: a\r\n/EX\r\n"},
      {"\r\n\n\r\nTo: a\r\n/EX\r\n",
       "\r\n\n\r\nX-Set-Aside: why\r\nTo: a\r\n/EX\r\n"},
      {"\rTo: a\r\n/EX\r\n", "X-Set-Aside: why\r\n\rTo: a\r\n/EX\r\n"},
      {"\r\n", "\r\nX-Set-Aside: why\r\n"},
      {"/ex\r\n/EX\r\n", "/ex\r\nX-Set-Aside: why\r\n/EX\r\n"},
      // All of it: the end line that closes it comes from the file's end.
      {"/ex\r\n", "/ex\r\nX-Set-Aside: why\r\n"},
      // A stray Ctrl-Z makes it a body line: no end line to stand behind.
      {"/E\x1aX\n/EX\n", "X-Set-Aside: why\r\n/E\x1aX\n/EX\n"},
      {"\r\n/EX\r\n", "\r\nX-Set-Aside: why\r\n/EX\r\n"},
      {"/EX \r\n/EX\r\n", "X-Set-Aside: why\r\n/EX \r\n/EX\r\n"},
      {std::string(5000, '\n') + "\r\r\n",
       std::string(5000, '\n') + "X-Set-Aside: why\r\n\r\r\n"},
      {std::string(4095, '\n') + "\r\nTo",
       std::string(4095, '\n') + "\r\nX-Set-Aside: why\r\nTo"},
      {"/EX" + std::string(9000, '\x1a') + "\r\nb",
       "X-Set-Aside: why\r\n/EX" + std::string(9000, '\x1a') + "\r\nb"},
  };
  for (const auto& c : cases) {
    ReadMessage read = [&c](char* buf, std::size_t n, std::uint64_t at) {
      if (at + n > c.bytes.size()) return EIO;
      c.bytes.copy(buf, n, static_cast<std::size_t>(at));
      return 0;
    };
    std::uint64_t at = 0;
    ASSERT_EQ(ReasonAt(c.bytes.size(), read, at), 0);
    std::string bytes = c.bytes;
    bytes.insert(static_cast<std::size_t>(at), ReasonLine("why"));
    EXPECT_EQ(bytes, c.with);
  }
}

TEST(SetAsideTest, CountsReadWithThousandsApart) {
  EXPECT_EQ(CountText(0), "0");
  EXPECT_EQ(CountText(999), "999");
  EXPECT_EQ(CountText(1873), "1,873");
  EXPECT_EQ(CountText(1000000), "1,000,000");
}

// A text kept once: the same one however its parts are joined, and asked
// for again after others.
TEST(SetAsideTest, LastingTextIsKeptOnce) {
  std::string_view a = Lasting({"sender ", "empty"});
  EXPECT_EQ(a, "sender empty");
  std::string_view b = Lasting({"addressee", " ", "empty"});
  EXPECT_EQ(b, "addressee empty");
  EXPECT_EQ(Lasting({"sender", " empty"}).data(), a.data());
  EXPECT_EQ(Lasting({std::string("addressee empty")}).data(), b.data());
  EXPECT_EQ(Lasting({}), "");
}

AsideWhy Refused(const std::string& field, const std::string& why) {
  return {"message whose " + field + " \"x\" the BBS cannot take (" + why + ")",
          "messages the BBS cannot take", Lasting({field, " ", why}), "", 3};
}

const AsideWhy kNoSubject{"message without Subject: line",
                          "messages without Subject: line", "", "", 3};
const AsideWhy kLong{"message of more than 1023 lines",
                     "messages of more than 1023 lines", "",
                     "Too many body line\n", 4};

// The first few named each on a line of their own; past them, one line
// per kind with its count, and its details counted apart.
TEST(SetAsideTest, LinesNameTheFirstFewThenCountPerKind) {
  AsideTally t;
  for (int i = 0; i < 3; ++i) t.Add(kLong);
  t.Add(kNoSubject);
  EXPECT_EQ(t.Lines("x", "A.OUT", "A.BAD"),
            "Too many body line\n"
            "x: A.OUT: message of more than 1023 lines set aside in A.BAD\n"
            "x: A.OUT: message of more than 1023 lines set aside in A.BAD\n"
            "x: A.OUT: message of more than 1023 lines set aside in A.BAD\n"
            "x: A.OUT: message without Subject: line set aside in A.BAD\n");
  t = AsideTally();
  t.Add(kNoSubject);
  EXPECT_EQ(t.Lines("bbspost", "A.OUT", "A.BAD"),
            "bbspost: A.OUT: message without Subject: line set aside in "
            "A.BAD\n");
  for (int i = 0; i < 1800; ++i) t.Add(Refused("addressee", "more than 6"));
  for (int i = 0; i < 71; ++i) t.Add(Refused("sender", "empty"));
  t.Add(kNoSubject);
  EXPECT_EQ(t.count(), 1873u);
  EXPECT_EQ(t.status(), 3);
  EXPECT_EQ(
      t.Lines("bbspost", "A.OUT", "A.BAD"),
      "bbspost: A.OUT: message without Subject: line set aside in A.BAD\n"
      "bbspost: A.OUT: message whose addressee \"x\" the BBS cannot take "
      "(more than 6) set aside in A.BAD\n"
      "bbspost: A.OUT: message whose addressee \"x\" the BBS cannot take "
      "(more than 6) set aside in A.BAD\n"
      "bbspost: A.OUT: 2 messages without Subject: line set aside in A.BAD\n"
      "bbspost: A.OUT: 1,871 messages the BBS cannot take (addressee more "
      "than 6: 1,800; sender empty: 71) set aside in A.BAD\n");
}

// A kind's own line comes once, before the first line of its kind.
TEST(SetAsideTest, KindsLineComesOnce) {
  AsideTally t;
  for (int i = 0; i < 5; ++i) t.Add(kLong);
  EXPECT_EQ(t.status(), 4);
  const std::string one =
      "rebound: ECHO.OUT: message of more than 1023 lines set aside in "
      "ECHO.BAD\n";
  EXPECT_EQ(t.Lines("rebound", "ECHO.OUT", "ECHO.BAD"),
            "Too many body line\n" + one + one + one +
                "rebound: ECHO.OUT: 5 messages of more than 1023 lines set "
                "aside in ECHO.BAD\n");
}

TEST(SetAsideTest, TallyReadsBackOnlyAsWritten) {
  AsideTally t;
  t.Add(kNoSubject);
  t.Add(Refused("sender", "empty"));
  t.Add(kLong);
  t.Add(Refused("sender", "empty"));
  std::string bytes = t.Encode();
  EXPECT_EQ(AsideTally::Decode(bytes), t);
  EXPECT_EQ(AsideTally::Decode(AsideTally().Encode()), AsideTally());
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, bytes.size() - 1}) {
    EXPECT_FALSE(AsideTally::Decode(bytes.substr(0, cut))) << cut;
  }
  EXPECT_FALSE(AsideTally::Decode(bytes + "0"));
  std::string other = bytes;
  other[20] = 'x';
  EXPECT_FALSE(AsideTally::Decode(other));
}

// However many are set aside, and whatever a sender wrote, the record
// that carries the tally stays as small.
TEST(SetAsideTest, RecordStaysTheSameSizeWhateverTheCount) {
  auto record = [](int n) {
    AsideTally t;
    for (int i = 0; i < n; ++i) {
      t.Add(i % 2 ? Refused("addressee", "more than 6") : kNoSubject);
    }
    Progress p;
    p.key = "bbspost\nkey";
    p.from = 123456;
    p.told = t.Encode();
    p.status = t.status();
    // Its last line is the check, a number of its own width.
    std::string bytes = FormatProgress(p);
    return bytes.substr(0, bytes.rfind("check "));
  };
  EXPECT_EQ(record(100000).size(), record(10).size());
  // Texts are kept to a bound, kinds and details too.
  AsideTally t;
  for (int i = 0; i < 1000; ++i) {
    t.Add({std::string(100000, 'o'), "many " + std::to_string(i),
           "detail " + std::to_string(i), std::string(100000, 'l'), 3});
  }
  EXPECT_LT(t.Encode().size(), 16u * 1024);
  EXPECT_EQ(AsideTally::Decode(t.Encode()), t);
}

}  // namespace
}  // namespace dos
