// Bad input, end to end: binary garbage, a line of 100 MB, a million empty
// lines, a control file of 100,000 lines, 8-bit and NUL bytes in names,
// header lines of 1 MB. Each run ends with a clear outcome: the mail is
// converted or answered whole, or kept whole in its input with one line
// that says why.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "echo_reply.h"
#include "mail_check.h"
#include "numbered.h"
#include "station.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

const std::string kSpool = "drive/pktspool/mail.in";

// Random bytes, every value but those in left_out.
std::string Garbage(std::size_t size, unsigned seed,
                    std::string_view left_out = {}) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes;
  while (bytes.size() < size) {
    char c = static_cast<char>(byte(rng));
    if (left_out.find(c) == std::string_view::npos) bytes += c;
  }
  return bytes;
}

// The text as the programs write it: every line end as CR LF.
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// A bbspost run over A.OUT, which holds input.
RunResult Post(const Station& s, const std::string& input) {
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/A.OUT", input);
  return s.Run(Program::kBbspost);
}

RunResult Answer(const Station& s, const std::string& input) {
  s.dir().Write("bbs/ECHO.OUT", input);
  return s.Run(Program::kRebound);
}

// What rebound says of a message it sets aside.
const std::string kSetAside =
    "Too many body line\n"
    "rebound: ECHO.OUT: message of more than 1023 lines set aside in "
    "ECHO.BAD\n";
// The line in front of it in ECHO.BAD.
const std::string kTooLong = "X-Set-Aside: message of more than 1023 lines\r\n";

void ExpectClean(const RunResult& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(BadInputTest, GarbageIsKeptWhole) {
  // No line of it is a "Subject:" line nor an end line: one message
  // without "Subject:" line, set aside and closed by an end line.
  const std::string garbage = Garbage(1 << 20, 1);
  const std::string closed =
      garbage + (garbage.ends_with('\n') ? "" : "\r\n") + "/EX\r\n";
  ASSERT_NE(garbage.front(), '\n');  // the reason goes in front of it
  ASSERT_FALSE(garbage.starts_with("\r\n"));
  Station s;
  RunResult r = Post(s, garbage);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: A.OUT: message without Subject: line set aside in "
            "A.BAD\n");
  EXPECT_FALSE(s.dir().Exists("bbs/A.OUT"));
  EXPECT_TRUE(s.dir().Read("bbs/A.BAD") ==
              "X-Set-Aside: message without Subject: line\r\n" + closed);
  EXPECT_FALSE(s.dir().Exists(kSpool));
  // As a queue it is one message of more lines than a message may hold,
  // set aside and closed by an end line.
  r = Answer(s, garbage);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, kSetAside);
  EXPECT_FALSE(s.dir().Exists("bbs/ECHO.OUT"));
  EXPECT_TRUE(s.dir().Read("bbs/ECHO.BAD") == kTooLong + closed);
  EXPECT_EQ(s.dir().Read("bbs/ECHO.IN"), "");
}

TEST(BadInputTest, GarbageInMessagesGoesThroughByteForByte) {
  std::string input, entries, replies;
  for (unsigned i = 0; i < 3; ++i) {
    // 64 KiB of garbage holds some 250 lines; none of the bytes that the
    // readers of the outputs take for structure (see hostile_test.cc).
    std::string garbage = Garbage(64 << 10, 10 + i, "\0\r\x1a/"sv);
    std::string id = Numbered("G", i);
    input += "To: " + id + "\r\nFrom: " + id + "@x\r\nSubject: s\r\n" +
             garbage + "\r\n/EX\r\n";
    entries += "SP " + id + " < " + id + "\r\ns\r\n" + WithCrLf(garbage) +
               "\r\n/EX\r\n";
    replies += Reply(" " + id, "s", WithCrLf(garbage) + "\r\n");
  }
  Station s;
  ExpectClean(Post(s, input));
  EXPECT_TRUE(s.dir().Read(kSpool) == entries);
  ExpectClean(Answer(s, input));
  EXPECT_TRUE(s.dir().Read("bbs/ECHO.IN") == replies);
  EXPECT_EQ(s.dir().List("bbs"),
            (std::vector<std::string>{"BBSPOST.DAT", "ECHO.IN"}));
}

TEST(BadInputTest, LineOf100MB) {
  const std::string line(100 << 20, 'x');
  Station s;
  // The body line of a message, without line end at the end of the file.
  ExpectClean(Post(s, "To: T\r\nSubject: s\r\n" + line));
  EXPECT_TRUE(s.dir().Read(kSpool) ==
              "SP T < (null)\r\ns\r\n" + line + "\r\n/EX\r\n");
  // The whole queue: one message of one line.
  ExpectClean(Answer(s, line));
  EXPECT_TRUE(s.dir().Read("bbs/ECHO.IN") == Reply("(null)", "(null)", line));
}

TEST(BadInputTest, MillionEmptyLines) {
  const std::string empty = std::string(1'000'000, '\n');
  const std::string message = mail_check::Message("A", 0, "> hi\r\n");
  Station s;
  // Empty lines only: nothing to convert or answer; the files go.
  ExpectClean(Post(s, empty));
  EXPECT_FALSE(s.dir().Exists(kSpool));
  ExpectClean(Answer(s, empty));
  EXPECT_EQ(s.dir().Read("bbs/ECHO.IN"), "");
  EXPECT_EQ(s.dir().List("bbs"),
            (std::vector<std::string>{"BBSPOST.DAT", "ECHO.IN"}));

  // Around a message, and in its body.
  const std::string crlf = WithCrLf(empty);
  ExpectClean(Post(s, crlf + message + empty + "To: T\r\nSubject: s\r\n" +
                          empty + "/EX\r\n"));
  EXPECT_TRUE(s.dir().Read(kSpool) ==
              "SP A0 < A0\r\nA0 test\r\n\r\n> hi\r\n/EX\r\n"
              "SP T < (null)\r\ns\r\n" +
                  crlf + "/EX\r\n");
  ExpectClean(Answer(s, empty + message + crlf));
  EXPECT_EQ(s.dir().Read("bbs/ECHO.IN"),
            Reply(" A0", "A0 test", "\r\n> hi\r\n"));
  // A message may hold no more than 1023 lines; a longer one is set aside.
  const std::string too_long = "From: a@b\r\n" + empty + "/EX\r\n";
  RunResult r = Answer(s, too_long + message);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, kSetAside);
  EXPECT_TRUE(s.dir().Read("bbs/ECHO.BAD") == kTooLong + too_long);
  EXPECT_EQ(s.dir().Read("bbs/ECHO.IN"),
            Reply(" A0", "A0 test", "\r\n> hi\r\n") +
                Reply(" A0", "A0 test", "\r\n> hi\r\n"));
}

TEST(BadInputTest, ControlFileOf100000Lines) {
  Station s;
  std::string control, spool;
  const int files = 100;
  for (int i = 0; i < files; ++i) {
    const std::string tag = Numbered("F", i);
    s.dir().Write("bbs/" + tag + ".OUT",
                  mail_check::Message("F", i, "> hi\r\n"));
    spool += "SP " + tag + " < " + tag + "\r\n" + tag +
             " test\r\n\r\n> hi\r\n/EX\r\n";
  }
  // Each file named many times, between lines that name nothing and
  // names of files that are missing.
  const char* fillers[] = {"", ",,,", "MISSING.OUT", " ,x,y"};
  for (int line = 0; line < 100'000; ++line) {
    if (line % 4 == 0) {
      control += Numbered("F", line / 4 % files, ".OUT");
    } else {
      control += fillers[line % 4];
    }
    control += "\r\n";
  }
  s.dir().Write("bbs/BBSPOST.DAT", control);
  ExpectClean(s.Run(Program::kBbspost));
  EXPECT_EQ(s.dir().Read(kSpool), spool);
  EXPECT_EQ(s.dir().List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
}

TEST(BadInputTest, EightBitAndNulBytesInNames) {
  const std::string message = mail_check::Message("A", 0, "> hi\r\n");
  const std::string entry = "SP A0 < A0\r\nA0 test\r\n\r\n> hi\r\n/EX\r\n";
  Station s;
  s.dir().Write("bbs/\xe4\xf6.OUT", message);
  s.dir().Write("bbs/N.OUT", message);
  s.dir().Write("bbs/A", message);
  // Only ASCII letters match without regard to case. A name with a NUL
  // names no file, so "A\0.OUT" is not "A"; as a spool name it names
  // none that could be written.
  s.dir().Write("bbs/BBSPOST.DAT",
                "\xe4\xf6.out,x,\xfc\xdf.IN\r\n"
                "A\0.OUT\r\n"
                "N.OUT,x,S\0.IN\r\n"s);
  RunResult r = s.Run(Program::kBbspost);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "bbspost: N.OUT: cannot write spool file \\pktspool\\S\0.IN: "
            "Invalid argument; unconverted mail kept in the file\n"s);
  EXPECT_EQ(s.dir().Read("drive/pktspool/\xfc\xdf.IN"), entry);
  EXPECT_EQ(s.dir().List("drive/pktspool"),
            std::vector<std::string>{"\xfc\xdf.IN"});
  EXPECT_EQ(s.dir().List("bbs"),
            (std::vector<std::string>{"A", "BBSPOST.DAT", "N.OUT"}));
}

TEST(BadInputTest, HeaderLinesOf1MB) {
  const std::string to(1 << 20, 't'), from(1 << 20, 'f'), subject(1 << 20, 's'),
      other = "Received: " + std::string(1 << 20, 'r');
  const std::string message = "To: " + to + "\r\nFrom: " + from +
                              "\r\nSubject: " + subject + "\r\n" + other +
                              "\r\nbody\r\n/EX\r\n";
  Station s;
  // An addressee of 1 MB is none the BBS can take: the message is set
  // aside whole, and a line says why.
  RunResult r = Post(s, message);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "bbspost: A.OUT: message whose addressee \"" +
                       std::string(40, 't') +
                       "...\" the BBS cannot take (more than 6 characters) "
                       "set aside in A.BAD\n");
  EXPECT_TRUE(s.dir().Read("bbs/A.BAD") ==
              "X-Set-Aside: message whose addressee \"" + std::string(40, 't') +
                  "...\" the BBS cannot take (more than 6 characters)\r\n" +
                  message);
  // To calls it can take, the title is cut to what the BBS keeps of it,
  // and every other line stands whole.
  Station t;
  ExpectClean(Post(t, "To: T\r\nFrom: f@x\r\nSubject: " + subject + "\r\n" +
                          other + "\r\nbody\r\n/EX\r\n"));
  EXPECT_TRUE(t.dir().Read(kSpool) == "SP T < f\r\n" + subject.substr(0, 60) +
                                          "\r\n" + other +
                                          "\r\nbody\r\n/EX\r\n");
  ExpectClean(Answer(s, message));
  EXPECT_TRUE(s.dir().Read("bbs/ECHO.IN") ==
              Reply(" " + from, subject, other + "\r\nbody\r\n"));
}

}  // namespace
