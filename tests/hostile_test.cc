// Hostile lines, end to end: what a sender writes stays inside its own
// message. Each case puts a hostile message in front of two ordinary ones
// and runs both programs on it. The spool file is read back by the model
// of the BBS import (bbs_model.h): it must store exactly the three
// messages, each whole, and nothing else. ECHO.IN must hold exactly the
// three replies, and no line in it but the end lines may begin with /EX.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "bbs_model.h"
#include "echo_reply.h"
#include "mail_check.h"
#include "station.h"

namespace {

using namespace std::string_literals;

struct Hostile {
  std::string name;
  std::string body;                 // as the sender wrote it, with line ends
  std::vector<std::string> stored;  // the body as the BBS stores it
  std::string quoted;               // the body as the reply quotes it
  std::string end = "/EX\r\n";      // its end line and what follows it
  // Its header values as written, as the BBS stores them and as the
  // reply shows them.
  std::string to = "DK1HH", from = "hh", subject = "Hostile";
  std::string stored_to = "DK1HH", stored_from = "hh", title = "Hostile";
  std::string reply_to = " hh", reply_subject = "Hostile";

  std::string Message() const {
    return "To: " + to + "\r\nFrom: " + from + "@x\r\nSubject: " + subject +
           "\r\n" + body + end;
  }
};

const std::string x79(79, 'x'), x158(158, 'x'), y75(75, 'y');

const Hostile kCases[] = {
    {.name = "Ctrl-Z inside a line",
     .body = "before\x1a"
             "after\r\n",
     .stored = {"beforeafter"},
     .quoted = "beforeafter\r\n"},
    {.name = "Ctrl-Z alone on a line",
     .body = "a\r\n\x1a\r\nb\r\n",
     .stored = {"a", "", "b"},
     .quoted = "a\r\n\r\nb\r\n"},
    // An end line is judged on its own bytes: with a stray byte in it, it
    // is a body line, and the lines behind it stay in the message.
    {.name = "a forgery behind a stray Ctrl-Z on the end line",
     .body =
         "/EX\x1a\r\nTo: V\r\nFrom: forged@x\r\nSubject: forged\r\nevil\r\n",
     .stored = {" /EX", "To: V", "From: forged@x", "Subject: forged", "evil"},
     .quoted = " /EX\r\nevil\r\n"},
    {.name = "end lines with stray bytes",
     .body =
         "/e\x1ax\r\n\x1a/EX\r\n/EX\r\x1a\n/EX\0\r\n/EX\r\r\n/Ex\rafter\r\n"s,
     .stored = {" /ex", " /EX", " /EX", " /EX", " /EX", " /Ex", "after"},
     .quoted = " /ex\r\n /EX\r\n /EX\r\n /EX\0\r\n /EX\r\n /Ex\r\nafter\r\n"s},
    // As mail software leaves it that appends to a file ending in Ctrl-Z.
    {.name = "Ctrl-Z behind the end line, before more messages",
     .body = "a\r\n",
     .stored = {"a"},
     .quoted = "a\r\n",
     .end = "/EX\r\n\x1a\x1a"},
    {.name = "Ctrl-Z in the header",
     .body = "a\r\n",
     .stored = {"a"},
     .quoted = "a\r\n",
     .from = "h\x1ah",
     .subject = "Hos\x1atile"},
    {.name = "/EX-like lines",
     .body = "/EX \r\n/ex\t\r\n/EXIT\r\n/Ex.\r\n /EX\r\n",
     .stored = {" /EX ", " /ex\t", " /EXIT", " /Ex.", " /EX"},
     .quoted = " /EX \r\n /ex\t\r\n /EXIT\r\n /Ex.\r\n /EX\r\n"},
    {.name = "/AB-like lines",
     .body = "/AB\r\n/Ab\r\n/abort\r\n",
     .stored = {" /AB", " /Ab", " /abort"},
     .quoted = "/AB\r\n/Ab\r\n/abort\r\n"},
    {.name = "/EX and /AB at the pieces at 79 and 158",
     .body = x79 + "/EX 1\r\n" + x158 + "/ex\r\n" + x79 + "/AB\r\n",
     .stored = {x79 + " /EX 1", x158 + " /ex", x79 + " /AB"},
     .quoted = x79 + "/EX 1\r\n" + x158 + "/ex\r\n" + x79 + "/AB\r\n"},
    {.name = "a blank moves the pieces behind it",
     .body = "/EX" + y75 + "/EX\r\n",
     .stored = {" /EX" + y75 + " /EX"},
     .quoted = " /EX" + y75 + "/EX\r\n"},
    {.name = "lone CRs",
     .body = "a\rb\r\nc\r\r\nx\r/EX\r\n\r\r\n",
     .stored = {"a", "b", "c", "x", " /EX", ""},
     .quoted = "a\r\nb\r\nc\r\nx\r\n /EX\r\n\r\n"},
    {.name = "lone CRs in the header",
     .body = "a\r\n",
     .stored = {"a"},
     .quoted = "a\r\n",
     .to = "DK1\rHH",
     .from = "h\rh",
     .subject = "Hos\rtile\r",
     .reply_to = " hh"},
    {.name = "NUL before the end line",
     .body = "a\r\nlast\0\r\n"s,
     .stored = {"a", "last"},
     .quoted = "a\r\nlast\0\r\n"s},
    {.name = "NUL in the header",
     .body = "a\r\n",
     .stored = {"a"},
     .quoted = "a\r\n",
     .to = "DK1\0HH"s,
     .subject = "Hos\0tile"s,
     .reply_subject = "Hos\0tile"s},
    {.name = "the injection",
     .body = "/EX \r\nSP dk9zz < oe3abc\r\nInjected\r\n",
     .stored = {" /EX ", "SP dk9zz < oe3abc", "Injected"},
     .quoted = " /EX \r\nSP dk9zz < oe3abc\r\nInjected\r\n"},
    // The BBS trims the blank in front of the title again.
    {.name = "a subject that reads as an end line",
     .body = "a\r\n",
     .stored = {"a"},
     .quoted = "a\r\n",
     .subject = "/ex",
     .title = "/ex",
     .reply_subject = "/ex"},
    // The title is cut to the 60 characters the BBS keeps of it, so no
    // piece of it reaches the body.
    {.name = "a long subject with /EX at 79",
     .body = "a\r\n",
     .stored = {"a"},
     .quoted = "a\r\n",
     .subject = x79 + "/EXIT",
     .title = std::string(60, 'x'),
     .reply_subject = x79 + "/EXIT"},
};

// The two ordinary messages behind the hostile one.
const std::vector<std::string> kOrdinary = {
    mail_check::Message("A", 0, "> hi\r\n"),
    mail_check::Message("B", 1, "\r\n")};

std::vector<bbs::Message> Stored(const Hostile& h) {
  return {
      {'P', h.stored_to, "", h.stored_from, h.title, h.stored},
      {'P', "A0", "", "A0", "A0 test", {"", "> hi"}},
      {'P', "B1", "", "B1", "B1 test", {"", ""}},
  };
}

std::string Replies(const Hostile& h) {
  return Reply(h.reply_to, h.reply_subject, h.quoted) +
         Reply(" A0", "A0 test", "\r\n> hi\r\n") +
         Reply(" B1", "B1 test", "\r\n\r\n");
}

bool BeginsWithEx(std::string_view line) {
  return line.size() >= 3 && line[0] == '/' &&
         (line[1] == 'E' || line[1] == 'e') &&
         (line[2] == 'X' || line[2] == 'x');
}

// Every line of bytes ends in CR LF, with no other CR, no Ctrl-Z, and only
// end lines beginning with /EX.
void ExpectNoStructureInLines(std::string_view bytes) {
  EXPECT_EQ(bytes.find('\x1a'), std::string_view::npos);
  for (std::size_t begin = 0; begin < bytes.size();) {
    std::size_t cr = bytes.find('\r', begin);
    ASSERT_NE(cr, std::string_view::npos);
    ASSERT_EQ(bytes.substr(cr, 2), "\r\n");
    std::string_view line = bytes.substr(begin, cr - begin);
    EXPECT_EQ(line.find('\n'), std::string_view::npos);
    if (BeginsWithEx(line)) {
      EXPECT_EQ(line, "/EX");
    }
    begin = cr + 2;
  }
}

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileTest : public testing::TestWithParam<Hostile> {};

TEST_P(HostileTest, Bbspost) {
  const Hostile& h = GetParam();
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/A.OUT", h.Message() + kOrdinary[0] + kOrdinary[1]);
  RunResult r = s.Run(Program::kBbspost);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(s.dir().List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
  std::string spool = s.dir().Read("drive/pktspool/mail.in").value_or("");
  EXPECT_EQ(spool.find_first_of("\0\x1a"s), std::string::npos);
  std::vector<bbs::Pass> passes = bbs::ReadAll(spool);
  ASSERT_EQ(passes.size(), 3u) << spool;
  for (const bbs::Pass& p : passes) {
    EXPECT_EQ(p.outcome, bbs::Outcome::kStored) << p.why;
  }
  EXPECT_EQ(bbs::Import(spool), Stored(h));
}

TEST_P(HostileTest, Rebound) {
  const Hostile& h = GetParam();
  Station s;
  s.dir().Write("bbs/ECHO.OUT", h.Message() + kOrdinary[0] + kOrdinary[1]);
  RunResult r = s.Run(Program::kRebound);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(s.dir().List("bbs"), std::vector<std::string>{"ECHO.IN"});
  std::string replies = s.dir().Read("bbs/ECHO.IN").value_or("");
  EXPECT_EQ(replies, Replies(h));
  ExpectNoStructureInLines(replies);
}

// End lines with stray bytes in a message that is set aside: they are
// body lines, so the message runs to its true end line and stands whole
// in the set-aside file; the two ordinary ones behind it come through.
const std::string kStrayEnds = "/EX\x1a\r\n/e\x1ax\r\n/EX\r\x1a\n/EX\0\r\n"s;

TEST(HostileSetAsideTest, Bbspost) {
  const std::string aside =
      "To: DK1HH\r\nFrom: hh@x\r\nno subject\r\n" + kStrayEnds + "/EX\r\n";
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/A.OUT", aside + kOrdinary[0] + kOrdinary[1]);
  RunResult r = s.Run(Program::kBbspost);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: A.OUT: message without Subject: line set aside in "
            "A.BAD\n");
  EXPECT_EQ(s.dir().Read("bbs/A.BAD"),
            "X-Set-Aside: message without Subject: line\r\n" + aside);
  std::string spool = s.dir().Read("drive/pktspool/mail.in").value_or("");
  std::vector<bbs::Message> stored = Stored(Hostile());
  stored.erase(stored.begin());
  EXPECT_EQ(bbs::Import(spool), stored);
}

TEST(HostileSetAsideTest, Rebound) {
  const std::string aside =
      "From: hh@x\r\nAuto-Submitted: auto-replied\r\n" + kStrayEnds + "/EX\r\n";
  Station s;
  s.dir().Write("bbs/ECHO.OUT", aside + kOrdinary[0] + kOrdinary[1]);
  RunResult r = s.Run(Program::kRebound);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "rebound: ECHO.OUT: automatic message (Auto-Submitted: "
            "\"auto-replied\") set aside in ECHO.BAD\n");
  EXPECT_EQ(s.dir().Read("bbs/ECHO.BAD"),
            "X-Set-Aside: automatic message (Auto-Submitted: "
            "\"auto-replied\")\r\n" +
                aside);
  EXPECT_EQ(s.dir().Read("bbs/ECHO.IN"),
            Reply(" A0", "A0 test", "\r\n> hi\r\n") +
                Reply(" B1", "B1 test", "\r\n\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Lines, HostileTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Hostile>& info) {
                           std::string name;
                           for (char c : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c)))
                               name += c;
                           }
                           return name;
                         });

}  // namespace
