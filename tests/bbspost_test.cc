// End-to-end tests: bbspost run in scratch stations, every file compared
// byte for byte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

// The station: its directory "bbs" is the current directory, "drive" the
// root of the current drive with the spool directory in it.
class BbspostTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("bbs");
    dir_.MakeDir("drive/pktspool");
  }

  void Control(const std::string& bytes) { Bbs("BBSPOST.DAT", bytes); }
  void Bbs(const std::string& name, const std::string& bytes) {
    dir_.Write("bbs/" + name, bytes);
  }
  std::optional<std::string> BbsFile(const std::string& name) {
    return dir_.Read("bbs/" + name);
  }
  std::optional<std::string> Spool(const std::string& name = "mail.in") {
    return dir_.Read("drive/pktspool/" + name);
  }

  RunResult Run(std::optional<std::string> mycall = std::nullopt,
                const std::map<int, std::uint64_t>& limits = {}) {
    return RunProgram(BBSPOST_PATH, dir_.Path("bbs"),
                      {{"DOSDRIVE", dir_.Path("drive")}, {"MYCALL", mycall}},
                      limits);
  }
  // A run that must succeed quietly.
  void RunClean(std::optional<std::string> mycall = std::nullopt) {
    RunResult r = Run(mycall);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }

  ScratchDir dir_;
};

const std::string kMessage =
    "To: CALL1@BBS1\r\nFrom: call2@host2\r\nSubject: Test\r\n\r\nHello\r\n"
    "/EX\r\n";
const std::string kEntry =
    "SP CALL1@BBS1 < call2\r\nTest\r\n\r\nHello\r\n/EX\r\n";

TEST_F(BbspostTest, ConvertsAndDeletesTheFile) {
  Control("A.OUT\r\n");
  Bbs("A.OUT", kMessage);
  RunClean();
  EXPECT_EQ(Spool(), kEntry);
  EXPECT_FALSE(dir_.Exists("bbs/A.OUT"));
  EXPECT_EQ(BbsFile("BBSPOST.DAT"), "A.OUT\r\n");  // only read
}

TEST_F(BbspostTest, SenderMode) {
  const struct {
    std::string control;
    std::optional<std::string> mycall;
    std::string first_line;
  } cases[] = {
      {"A.OUT,MYCALL", "MYSTN", "SP CALL1@BBS1 < MYSTN"},
      {"A.OUT,mycall", "MYSTN", "SP CALL1@BBS1 < MYSTN"},
      {"A.OUT,MYCALL", std::nullopt, "SP CALL1@BBS1 < call2"},
      {"A.OUT,MYCALL", "", "SP CALL1@BBS1 < call2"},
      {"A.OUT,OTHER", "MYSTN", "SP CALL1@BBS1 < call2"},
      {"A.OUT,MYCALLX", "MYSTN", "SP CALL1@BBS1 < call2"},
      {"A.OUT", "MYSTN", "SP CALL1@BBS1 < call2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    Control(c.control + "\r\n");
    Bbs("A.OUT", kMessage);
    RunClean(c.mycall);
    EXPECT_EQ(Spool(), c.first_line + "\r\nTest\r\n\r\nHello\r\n/EX\r\n");
    dir_.Write("drive/pktspool/mail.in", "");
  }
}

TEST_F(BbspostTest, ControlLineFields) {
  const struct {
    std::string control, spool, sender;
  } cases[] = {
      {"A.OUT,MYCALL,MAIL.IN", "MAIL.IN", "MYSTN"},
      {"A.OUT,,MAIL.IN", "mail.in", "call2"},  // MAIL.IN is the mode here
      {"A.OUT, MYCALL, MAIL.IN", " MAIL.IN", "call2"},
      {"A.OUT,MYCALL,NAME,X", "NAME,X", "MYSTN"},
      {"A.OUT,MYCALL,", "mail.in", "MYSTN"},
      {",,A.OUT,x,LONG SPOOL NAME.TXT", "LONG SPOOL NAME.TXT", "call2"},
      {"A.OUT,x,ABCDEFGHIJKLMNOPQRSTUVWXYZ.IN", "ABCDEFGHIJKLMNOPQRSTUVWXYZ.IN",
       "call2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    dir_.Write("drive/pktspool/" + c.spool, "");
    Control(c.control + "\r\n");
    Bbs("A.OUT", kMessage);
    RunClean("MYSTN");
    EXPECT_EQ(Spool(c.spool), "SP CALL1@BBS1 < " + c.sender +
                                  "\r\nTest\r\n\r\nHello\r\n/EX\r\n");
    std::remove(dir_.Path("drive/pktspool/" + c.spool).c_str());
  }
}

TEST_F(BbspostTest, SeveralControlLinesAndFiles) {
  Control(
      "\r\n,,,\r\nA.OUT,MYCALL,MAIL.IN\r\nMISSING.OUT\r\nB.OUT,x,OTHER.IN\r\n"
      "A.OUT,MYCALL,MAIL.IN\r\nC.OUT");  // last line without line end
  Bbs("A.OUT", kMessage + kMessage);
  Bbs("B.OUT",
      "From: b@x\r\nTo: T1\r\nSubject: one\r\nbody 1\r\n/EX\r\n"
      "To: T2\r\nFrom: c.d@y\r\nSubject: two\r\nbody 2\r\n/EX\r\n");
  Bbs("C.OUT", kMessage);
  dir_.Write("drive/pktspool/OTHER.IN", "SP OLD < X\r\nold\r\n/EX\r\n");
  RunClean("MYSTN");
  const std::string mine =
      "SP CALL1@BBS1 < MYSTN\r\nTest\r\n\r\nHello\r\n/EX\r\n";
  // "mail.in" and "MAIL.IN" are one name.
  EXPECT_EQ(Spool("MAIL.IN"), mine + mine + kEntry);
  EXPECT_EQ(Spool("OTHER.IN"),
            "SP OLD < X\r\nold\r\n/EX\r\n"
            "SP T1 < b\r\none\r\nbody 1\r\n/EX\r\n"
            "SP T2 < c\r\ntwo\r\nbody 2\r\n/EX\r\n");
  EXPECT_EQ(dir_.List("drive/pktspool"),
            (std::vector<std::string>{"MAIL.IN", "OTHER.IN"}));
  EXPECT_EQ(dir_.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
}

TEST_F(BbspostTest, EmptyControlFileTouchesNothing) {
  Control("");
  Bbs("A.OUT", kMessage);
  RunClean();
  EXPECT_EQ(BbsFile("A.OUT"), kMessage);
  EXPECT_EQ(dir_.List("drive/pktspool"), std::vector<std::string>{});
}

TEST_F(BbspostTest, HeaderValues) {
  const struct {
    std::string header, first_two_lines;
  } cases[] = {
      {"To: CALL1\r\nFrom: ab.cd@host2\r\nSubject: s\r\n",
       "SP CALL1 < ab\r\ns"},
      // The address in angle brackets, of To: and From: alike.
      {"To: C\r\nFrom: Some Name <call2@host2>\r\nSubject: s\r\n",
       "SP C < call2\r\ns"},
      {"To: C\r\nFrom: Hans Muster <dl9zz@mail.example.net>\r\nSubject: "
       "s\r\n",
       "SP C < dl9zz\r\ns"},
      {"To: C\r\nFrom: \"Last, First\" <dl9zz.x@y>\r\nSubject: s\r\n",
       "SP C < dl9zz\r\ns"},
      {"To: Klaus <dk5xy@db0xyz>\r\nFrom: dl9zz@x (Hans)\r\nSubject: s\r\n",
       "SP dk5xy@db0xyz < dl9zz\r\ns"},
      {"To: dk5xy@db0xyz.ampr.org\r\nFrom: x@y\r\nSubject: s\r\n",
       "SP dk5xy@db0xyz.ampr.org < x\r\ns"},
      // No '@' or '.': the sender ends at the line end.
      {"To: C\r\nFrom: call2\r\nSubject: s\r\n", "SP C < call2\r\ns"},
      {"To:CALL1\r\nFrom:x@y\r\nSubject:Hi\r\n", "SP CALL1 < x\r\nHi"},
      {"to:\tC\r\nFROM: @.x@y\r\nSUBJECT:  two blanks\r\n",
       "SP C < x\r\n two blanks"},
      {"To: C\r\nFrom: x@y\r\nSubject:\r\n", "SP C < x\r\n"},
      {"To: A\r\nTo: B\r\nFrom: f1@x\r\nFrom: f2@x\r\nSubject: s\r\n",
       "SP B < f2\r\ns"},
      // A missing sender reads "(null)", a call the BBS takes.
      {"To: C\r\nSubject: no others\r\n", "SP C < (null)\r\nno others"},
      {"Toby: x\r\nTo: C\r\nFrom: a:b@c\r\nSubject: s: t\r\n",
       "SP C < a:b\r\ns: t"},
      // The BBS keeps 60 characters of a title; the rest would spill.
      {"To: C\r\nFrom: x@y\r\nSubject: " + std::string(60, 's') + "\r\n",
       "SP C < x\r\n" + std::string(60, 's')},
      {"To: C\r\nFrom: x@y\r\nSubject: " + std::string(59, 's') +
           "\xe4tail\r\n",
       "SP C < x\r\n" + std::string(59, 's') + "\xe4"},
      {"To: C\r\nFrom: x@y\r\nSubject: " + std::string(100, 's') + "\r\n",
       "SP C < x\r\n" + std::string(60, 's')},
      // A subject line "/ex" would end the entry: it goes with a blank.
      {"To: C\r\nFrom: f@x\r\nSubject:/ex\r\n", "SP C < f\r\n /ex"},
      // So would one that begins like an end or abort line.
      {"To: C\r\nFrom: f@x\r\nSubject: /EXIT\r\n", "SP C < f\r\n /EXIT"},
      {"To: C\r\nFrom: f@x\r\nSubject: /Abort\r\n", "SP C < f\r\n /Abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Control("A.OUT\r\n");
    Bbs("A.OUT", c.header + "body\r\n/EX\r\n");
    RunClean();
    EXPECT_EQ(Spool(), c.first_two_lines + "\r\nbody\r\n/EX\r\n");
    dir_.Write("drive/pktspool/mail.in", "");
  }
}

// A message whose addressee or sender the BBS cannot take is never handed
// to it: the BBS would drop it without a word. It is set aside, and one
// line says why.
TEST_F(BbspostTest, MessageTheBbsCannotTakeIsSetAside) {
  const struct {
    std::string header, whose, shown, why;
  } cases[] = {
      {"To: postmaster\r\nFrom: x@y", "addressee", "postmaster",
       "more than 6 characters"},
      {"To: a.b\r\nFrom: x@y", "addressee", "a.b", "a '.' in the call"},
      {"To: Klaus dk5xy\r\nFrom: x@y", "addressee", "Klaus dk5xy",
       "more than one word"},
      {"To: dk5xy@mail.example.net\r\nFrom: x@y", "addressee",
       "dk5xy@mail.example.net",
       "a part of the route of more than 6 characters"},
      {"To:\r\nFrom: x@y", "addressee", "", "empty"},
      {"To: " + std::string(50, 'p') + "\r\nFrom: x@y", "addressee",
       std::string(40, 'p') + "...", "more than 6 characters"},
      {"To: C\r\nFrom: oe3abc-5@x", "sender", "oe3abc-5",
       "more than 6 characters"},
      {"To: C\r\nFrom: Newsletter <newsletter@x>", "sender", "newsletter",
       "more than 6 characters"},
      {"To: C\r\nFrom: Hans Muster", "sender", "Hans Muster",
       "more than one word"},
      {"To: C\r\nFrom: @@", "sender", "", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string bad = c.header + "\r\nSubject: s\r\nbody\r\n/EX\r\n";
    Control("A.OUT\r\n");
    Bbs("A.OUT", kMessage + bad + kMessage);
    RunResult r = Run();
    EXPECT_EQ(r.status, 3);
    const std::string reason = "message whose " + c.whose + " \"" + c.shown +
                               "\" the BBS cannot take (" + c.why + ")";
    EXPECT_EQ(r.err, "bbspost: A.OUT: " + reason + " set aside in A.BAD\n");
    EXPECT_EQ(Spool(), kEntry + kEntry);
    EXPECT_EQ(BbsFile("A.BAD"), "X-Set-Aside: " + reason + "\r\n" + bad);
    EXPECT_FALSE(BbsFile("A.OUT"));
    std::remove(dir_.Path("drive/pktspool/mail.in").c_str());
    std::remove(dir_.Path("bbs/A.BAD").c_str());
  }
}

// A station call the BBS cannot take as sender is no fault of the mail:
// all of it waits, untouched, until MYCALL is mended.
TEST_F(BbspostTest, MycallTheBbsCannotTakeKeepsTheMail) {
  Control("A.OUT,MYCALL\r\n");
  Bbs("A.OUT", kMessage + kMessage);
  RunResult r = Run("DB0XYZ-10");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: A.OUT: MYCALL \"DB0XYZ-10\" cannot be taken by the BBS "
            "as sender: more than 6 characters; unconverted mail kept in the "
            "file\n");
  EXPECT_FALSE(Spool());
  EXPECT_EQ(BbsFile("A.OUT"), kMessage + kMessage);
  RunClean("DB0XYZ");
  EXPECT_EQ(Spool(),
            "SP CALL1@BBS1 < DB0XYZ\r\nTest\r\n\r\nHello\r\n/EX\r\n"
            "SP CALL1@BBS1 < DB0XYZ\r\nTest\r\n\r\nHello\r\n/EX\r\n");
}

// A message without "To:" line is set aside, never sent to the addressee
// of the message before it; one without "From:" line goes as from
// "(null)".
TEST_F(BbspostTest, ValuesDoNotCarryOverToTheNextMessage) {
  Control("A.OUT\r\n");
  const std::string nobody = "From: f3@x\r\nSubject: s3\r\n/EX\r\n";
  Bbs("A.OUT",
      "To: T1\r\nFrom: f1@x\r\nSubject: s1\r\n/EX\r\n"
      "To: T2\r\nSubject: s2\r\nb2\r\n/EX\r\n" +
          nobody + "To: T4\r\nSubject: s4\r\n/EX\r\n");
  RunResult r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: A.OUT: message without To: line set aside in A.BAD\n");
  EXPECT_EQ(Spool(),
            "SP T1 < f1\r\ns1\r\n/EX\r\n"
            "SP T2 < (null)\r\ns2\r\nb2\r\n/EX\r\n"
            "SP T4 < (null)\r\ns4\r\n/EX\r\n");
  EXPECT_EQ(BbsFile("A.BAD"),
            "X-Set-Aside: message without To: line\r\n" + nobody);
}

TEST_F(BbspostTest, LinesBeforeSubjectDroppedAfterItCopied) {
  Control("A.OUT\r\n");
  Bbs("A.OUT",
      "\r\nDate: d1\r\nTo: T\r\nMessage-ID: <1@x>\r\nSubject: s\r\n"
      "Date: d2\r\nTo: other\r\n\r\n  indented\r\nFrom: in body\r\n/ex\r\n");
  RunClean();
  EXPECT_EQ(Spool(),
            "SP T < (null)\r\ns\r\nDate: d2\r\nTo: other\r\n\r\n  indented\r\n"
            "From: in body\r\n/EX\r\n");
}

TEST_F(BbspostTest, EndOfFileEndsTheLastMessage) {
  const struct {
    std::string tail, entry_tail;
  } cases[] = {
      {"body\r\n/EX", "body\r\n/EX\r\n"},  // "/EX" without line end ends it
      {"body\r\n/ex", "body\r\n/EX\r\n"},
      {"body\r\n", "body\r\n/EX\r\n"},
      {"body", "body\r\n/EX\r\n"},  // a line end is added, never "body/EX"
      {"", "/EX\r\n"},
      // Read by the BBS as an end line: it goes with a blank in front.
      {"body\r\n/EX \r\n", "body\r\n /EX \r\n/EX\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    Control("A.OUT\r\n");
    Bbs("A.OUT", "To: T\r\nSubject: s\r\n" + c.tail);
    RunClean();
    EXPECT_EQ(Spool(), "SP T < (null)\r\ns\r\n" + c.entry_tail);
    EXPECT_FALSE(dir_.Exists("bbs/A.OUT"));
    dir_.Write("drive/pktspool/mail.in", "");
  }
}

TEST_F(BbspostTest, FilesWithNothingLeftAreDeleted) {
  for (std::string bytes : {""s, "\r\n\r\n"s, kMessage + "\r\n\r\n", "\x1a"s,
                            "\r\n\x1a\x1a"s, kMessage + "\x1a\x1a"}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    Control("A.OUT\r\n");
    Bbs("A.OUT", bytes);
    RunClean();
    EXPECT_FALSE(dir_.Exists("bbs/A.OUT"));
    EXPECT_EQ(Spool().value_or(""), bytes.starts_with("To:") ? kEntry : "");
    std::remove(dir_.Path("drive/pktspool/mail.in").c_str());
  }
}

TEST_F(BbspostTest, TwoEndLinesInARow) {
  Control("A.OUT\r\n");
  Bbs("A.OUT", kMessage + "/EX\r\nTo: T\r\nSubject: s\r\nb\r\n/EX\r\n");
  RunClean();
  EXPECT_EQ(Spool(), kEntry + "SP T < (null)\r\ns\r\nb\r\n/EX\r\n");
}

// The file keeps exactly its unconverted rest, and the run says why. A
// file named as its own set-aside file cannot set a message aside: its
// conversion stops there.
TEST_F(BbspostTest, StoppedConversionKeepsTheRest) {
  const std::string incomplete = "\r\nTo: T\r\nFrom: f@x\r\n";
  const std::string reason =
      "message without Subject: line: not set aside, as the file is its own "
      "set-aside file";
  const struct {
    std::string bytes, spool, rest;
  } cases[] = {
      {kMessage + incomplete, kEntry, incomplete},
      {"To: T\r\n", "", "To: T\r\n"},
      {kMessage + "/EX\r\n", kEntry, "/EX\r\n"},
      // What stands beyond the readable text stays with the rest.
      {kMessage + incomplete + "\x1a\x1a", kEntry, incomplete + "\x1a\x1a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Control("A.BAD\r\nB.OUT\r\n");
    Bbs("A.BAD", c.bytes);
    Bbs("B.OUT", kMessage);  // the run goes on behind the stopped file
    RunResult r = Run();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "bbspost: A.BAD: " + reason +
                         "; unconverted mail kept in the file\n");
    EXPECT_EQ(Spool(), c.spool + kEntry);
    EXPECT_EQ(BbsFile("A.BAD"), c.rest);
    EXPECT_FALSE(dir_.Exists("bbs/B.OUT"));
    EXPECT_EQ(dir_.List("bbs"),
              (std::vector<std::string>{"A.BAD", "BBSPOST.DAT"}));
    // A second run converts nothing twice.
    r = Run();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(Spool(), c.spool + kEntry);
    EXPECT_EQ(BbsFile("A.BAD"), c.rest);
    std::remove(dir_.Path("drive/pktspool/mail.in").c_str());
  }
}

// A last message that the end of a file at rest ends is a message like
// any other: converted with its "Subject:" line, set aside without one.
// Left in the file, it would take the next mail appended for its body.
TEST_F(BbspostTest, UnfinishedLastMessageAtRestEndsThere) {
  const std::string said =
      "bbspost: A.OUT: message without Subject: line set aside in A.BAD\n";
  const std::string why = "X-Set-Aside: message without Subject: line\r\n";
  const struct {
    std::string tail, entry, aside;
  } cases[] = {
      {"To: T\r\nFrom: f@x\r\n", "", why + "To: T\r\nFrom: f@x\r\n/EX\r\n"},
      {"To: T\r\nFrom: f@x", "", why + "To: T\r\nFrom: f@x\r\n/EX\r\n"},
      {"To: T\r\nSubject: s\r\nbody", "SP T < (null)\r\ns\r\nbody\r\n/EX\r\n",
       ""},
      // The first line of a scan is never its end: the reason stands
      // behind it, and an end line closes the message.
      {"/EX\r\n", "", "/EX\r\n" + why + "/EX\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    Control("A.OUT\r\n");
    Bbs("A.OUT", kMessage + c.tail);
    RunResult r = Run();
    EXPECT_EQ(r.status, c.aside.empty() ? 0 : 3);
    EXPECT_EQ(r.err, c.aside.empty() ? "" : said);
    EXPECT_FALSE(dir_.Exists("bbs/A.OUT"));
    // The mail software appends the next message to a new file.
    Bbs("A.OUT", kMessage);
    r = Run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Spool(), kEntry + c.entry + kEntry);
    EXPECT_EQ(BbsFile("A.BAD").value_or(""), c.aside);
    std::remove(dir_.Path("drive/pktspool/mail.in").c_str());
    std::remove(dir_.Path("bbs/A.BAD").c_str());
  }
}

// A message ended by its end line without "Subject:" line stands whole in
// the input's file with the extension BAD, behind the line of its reason,
// and the mail behind it is converted; the exit status tells of it. Later
// ones are appended.
TEST_F(BbspostTest, MessageWithoutSubjectIsSetAside) {
  const std::string no_subject = "To: T\r\nFrom: f@x\r\nno subject\r\n/ex\r\n";
  const std::string aside =
      "X-Set-Aside: message without Subject: line\r\n" + no_subject;
  const std::string said =
      "bbspost: a.out: message without Subject: line set aside in a.BAD\n";
  Control("a.out\r\nB.OUT\r\n");
  Bbs("a.out", kMessage + no_subject + kMessage + no_subject);
  Bbs("B.OUT", kMessage);
  RunResult r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, said + said);
  EXPECT_EQ(Spool(), kEntry + kEntry + kEntry);
  EXPECT_EQ(BbsFile("a.BAD"), aside + aside);
  EXPECT_EQ(dir_.List("bbs"),
            (std::vector<std::string>{"BBSPOST.DAT", "a.BAD"}));
  Bbs("a.out", "\r\n" + no_subject);
  r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, said);
  EXPECT_EQ(Spool(), kEntry + kEntry + kEntry);
  EXPECT_EQ(BbsFile("a.BAD"), aside + aside + "\r\n" + aside);
  EXPECT_EQ(dir_.List("bbs"),
            (std::vector<std::string>{"BBSPOST.DAT", "a.BAD"}));
}

// The rest given back keeps the input's read and write bits, owner and
// group, and no other bit (a set-uid copy made by root would be a root
// shell); the outputs made are for the owner and the group alone.
TEST_F(BbspostTest, RestKeepsReadAndWriteBitsAndOwner) {
  const struct {
    unsigned mode, rest;
  } cases[] = {{0604, 0604}, {04755, 0644}, {06777, 0666}, {01600, 0600}};
  const bool root = geteuid() == 0;
  const mode_t umask_now = umask(0);
  umask(umask_now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(dir_.Path("drive/pktspool/mail.in"));
    Control("A.BAD\r\n");  // its own set-aside file: it stops at "To: T"
    Bbs("A.BAD", kMessage + "To: T\r\n");
    ASSERT_EQ(chmod(dir_.Path("bbs/A.BAD").c_str(), c.mode), 0);
    if (root) {
      ASSERT_EQ(chown(dir_.Path("bbs/A.BAD").c_str(), 65534, 65533), 0);
    }
    EXPECT_EQ(Run().status, 3);
    struct stat st;
    ASSERT_EQ(stat(dir_.Path("bbs/A.BAD").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.rest);
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65533u);
    }
    ASSERT_EQ(stat(dir_.Path("drive/pktspool/mail.in").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u & ~umask_now);
  }
}

// A rest goes back under the name the file had, not the control line's
// spelling; and a run takes every file of the name in any spelling, so
// that new mail beside a rest is converted in the same run, the control
// line's spelling first.
TEST_F(BbspostTest, RestBackUnderItsNameAndEverySpellingTaken) {
  const std::string other =
      "To: CALL3\r\nFrom: call4@host4\r\nSubject: More\r\n\r\nHi\r\n/EX\r\n";
  const std::string other_entry =
      "SP CALL3 < call4\r\nMore\r\n\r\nHi\r\n/EX\r\n";
  Control("notices.out\r\n");
  Bbs("NOTICES.OUT", kMessage);
  std::filesystem::create_directory(dir_.Path("drive/pktspool/mail.in"));
  RunResult r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: notices.out: cannot write spool file "
            "\\pktspool\\mail.in: Is a directory; unconverted mail kept in "
            "the file\n");
  EXPECT_EQ(dir_.List("bbs"),
            (std::vector<std::string>{"BBSPOST.DAT", "NOTICES.OUT"}));
  std::filesystem::remove(dir_.Path("drive/pktspool/mail.in"));
  Bbs("notices.out", other);  // as the code before gave a rest back
  RunClean();
  EXPECT_EQ(Spool(), other_entry + kEntry);
  EXPECT_EQ(dir_.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
}

TEST_F(BbspostTest, UnusableSpoolKeepsTheFile) {
  const struct {
    std::string setup, error;
  } cases[] = {
      {"no spool directory", "No such file or directory"},
      {"spool directory is a file", "Not a directory"},
      {"spool file is a directory", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    ScratchDir station;
    station.MakeDir("bbs");
    if (c.setup == "spool directory is a file")
      station.Write("drive/pktspool", "");
    if (c.setup == "spool file is a directory")
      station.MakeDir("drive/pktspool/mail.in");
    if (c.setup == "no spool directory") station.MakeDir("drive");
    station.Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
    station.Write("bbs/A.OUT", kMessage);
    RunResult r = RunProgram(BBSPOST_PATH, station.Path("bbs"),
                             {{"DOSDRIVE", station.Path("drive")}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "bbspost: A.OUT: cannot write spool file \\pktspool\\mail.in: " +
                  c.error + "; unconverted mail kept in the file\n");
    EXPECT_EQ(station.Read("bbs/A.OUT"), kMessage);
    EXPECT_EQ(c.setup == "no spool directory",
              !station.Exists("drive/pktspool"));
  }
}

// A message the BBS cannot take goes beside its input, spool directory or
// none; the mail behind it waits for one.
TEST_F(BbspostTest, SetAsideWithoutASpoolDirectory) {
  std::filesystem::remove_all(dir_.Path("drive/pktspool"));
  const std::string unfit = "To: postmaster\r\nSubject: s\r\nb\r\n/EX\r\n";
  Control("A.OUT\r\n");
  Bbs("A.OUT", unfit + kMessage);
  RunResult r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: A.OUT: message whose addressee \"postmaster\" the BBS "
            "cannot take (more than 6 characters) set aside in A.BAD\n"
            "bbspost: A.OUT: cannot write spool file \\pktspool\\mail.in: No "
            "such file or directory; unconverted mail kept in the file\n");
  EXPECT_EQ(
      BbsFile("A.BAD"),
      "X-Set-Aside: message whose addressee \"postmaster\" the BBS cannot "
      "take (more than 6 characters)\r\n" +
          unfit);
  EXPECT_EQ(BbsFile("A.OUT"), kMessage);
}

// A full disk (here a file size limit behind an old entry, so that the
// conversion's progress record fits): each message is converted once, by
// this run or the next, and no entry is ever half written.
TEST_F(BbspostTest, FullDiskLosesAndDoublesNothing) {
  const std::string old =
      "SP OLD < X\r\n" + std::string(400, 'o') + "\r\n/EX\r\n";
  const std::string body = std::string(600, 'b') + "\r\n";
  const std::string big = "To: T\r\nSubject: s\r\n" + body + "/EX\r\n";
  const std::string big_entry = "SP T < (null)\r\ns\r\n" + body + "/EX\r\n";
  // A write cut short by the limit is gone on with, and the next fails.
  const std::string full =
      "bbspost: A.OUT: cannot write spool file \\pktspool\\mail.in: File too "
      "large";
  const struct {
    std::string name, bytes, last, err;
    std::string held, held_bytes;   // where the mail waits, and what of it
    std::vector<std::string> left;  // in the station directory
  } cases[] = {
      // The third entry does not fit; the rest goes back into the file.
      {"rest kept",
       kMessage + kMessage + kMessage,
       kEntry,
       full + "; unconverted mail kept in the file\n",
       "A.OUT",
       kMessage,
       {"A.OUT", "BBSPOST.DAT"}},
      // Neither does the rest: the file stays claimed, with its record.
      {"mail stays in the work file",
       kMessage + kMessage + big,
       big_entry,
       "bbspost: A.OUT: cannot keep the unconverted rest: File too large; the "
       "mail stays in .a.out.work for the next run\n" +
           full + "\n",
       ".a.out.work",
       kMessage + kMessage + big,
       {".a.out.handed", ".a.out.record", ".a.out.work", "BBSPOST.DAT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("A.OUT\r\n");
    Bbs("A.OUT", c.bytes);
    dir_.Write("drive/pktspool/mail.in", old);
    RunResult r = Run(std::nullopt,
                      {{RLIMIT_FSIZE, old.size() + 2 * kEntry.size() + 20}});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Spool(), old + kEntry + kEntry);
    EXPECT_EQ(dir_.List("bbs"), c.left);
    EXPECT_EQ(BbsFile(c.held), c.held_bytes);
    RunClean();
    EXPECT_EQ(Spool(), old + kEntry + kEntry + c.last);
    EXPECT_EQ(dir_.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
  }
}

// The messages converted before memory ran out stand in the spool file,
// and only the rest is kept: none of them is converted again.
// A message larger than the memory the program may take goes out in
// pieces, whole: memory does not follow the size of a message.
TEST_F(BbspostTest, MessageLargerThanItsMemoryGoesWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
  const std::string body = std::string(64 << 20, 'h') + "\r\n/EX\r\n";
  Control("A.OUT\r\n");
  Bbs("A.OUT", kMessage + "To: T\r\nSubject: s\r\n" + body + kMessage);
  RunResult r = Run(std::nullopt, {{RLIMIT_AS, 48 << 20}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Spool() == kEntry + "SP T < (null)\r\ns\r\n" + body + kEntry);
  EXPECT_FALSE(dir_.Exists("bbs/A.OUT"));
#endif
}

// Every byte survives but those the BBS would take for structure (see
// hostile_test.cc for those).
TEST_F(BbspostTest, EveryByteOfALineSurvives) {
  const std::string long_line(100000, 'x');
  const std::string body =
      "8-bit \xe4\xf6\xfc\xff\r\n\ttabs\t and blanks \r\n"s + long_line +
      "\r\n/ACK\r\nNNNN\r\n.\r\n";
  Control("A.OUT\r\n");
  Bbs("A.OUT", "To: \xe4T\r\nFrom: f\xffg@x\r\nSubject: \x80s\tt\r\n"s + body +
                   "bare LF\n/EX\r\n");
  RunClean();
  EXPECT_EQ(Spool(),
            "SP \xe4T < f\xffg\r\n\x80s\tt\r\n"s + body + "bare LF\r\n/EX\r\n");
}

TEST_F(BbspostTest, CtrlZAtTheEndOfTheSpoolFileIsRemoved) {
  dir_.Write("drive/pktspool/mail.in", "SP OLD < X\r\nold\r\n/EX\r\n\x1a\x1a");
  Control("A.OUT\r\n");
  Bbs("A.OUT", kMessage);
  RunClean();
  EXPECT_EQ(Spool(), "SP OLD < X\r\nold\r\n/EX\r\n" + kEntry);
}

// Read by the same reader as the mail: a stray Ctrl-Z is left out of its
// line, and the end-of-file mark ends the text.
TEST_F(BbspostTest, CtrlZInTheControlFile) {
  Control(
      "A.OUT\r\n\x1a"
      "B.\x1aOUT\r\n\x1a\x1a");
  Bbs("A.OUT", kMessage);
  Bbs("B.OUT", kMessage);
  RunClean();
  EXPECT_EQ(Spool(), kEntry + kEntry);
  EXPECT_EQ(dir_.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
}

TEST_F(BbspostTest, NamesIgnoreCaseAndFollowTheDrive) {
  std::filesystem::rename(dir_.Path("drive/pktspool"),
                          dir_.Path("drive/PktSpool"));
  dir_.Write("drive/PktSpool/MAIL.IN", "");
  dir_.Write("bbs/bbspost.dat",
             "a.out\r\nC:MAIL\\b.out,x,mail.IN\r\n\\bbs\\c.out,x,NEW.in\r\n");
  Bbs("A.OUT", kMessage);
  Bbs("mail/B.Out", kMessage);
  Bbs("C.OUT", kMessage);
  // "\bbs\c.out" is taken from the drive root, not the current directory.
  dir_.Write("drive/bbs/C.OUT", kMessage);
  RunClean();
  EXPECT_EQ(dir_.Read("drive/PktSpool/MAIL.IN"), kEntry + kEntry);
  EXPECT_EQ(dir_.Read("drive/PktSpool/NEW.in"), kEntry);
  EXPECT_EQ(dir_.List("drive/PktSpool"),
            (std::vector<std::string>{"MAIL.IN", "NEW.in"}));
  EXPECT_EQ(dir_.List("bbs"),
            (std::vector<std::string>{"C.OUT", "bbspost.dat", "mail"}));
  EXPECT_FALSE(dir_.Exists("drive/bbs/C.OUT"));
}

TEST_F(BbspostTest, Errors) {
  // No control file: status 2, silent.
  RunResult r = Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(dir_.List("drive/pktspool"), std::vector<std::string>{});

  // A control file that cannot be read: status 2 and one line.
  dir_.MakeDir("bbs/BBSPOST.DAT");
  r = Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "bbspost: BBSPOST.DAT: cannot read: Is a directory\n");
  std::filesystem::remove(dir_.Path("bbs/BBSPOST.DAT"));

  // A mail exchange file that cannot be read: status 3, the rest goes on.
  Control("A.OUT\r\nB.OUT\r\n");
  dir_.MakeDir("bbs/A.OUT");
  Bbs("B.OUT", kMessage);
  r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bbspost: A.OUT: cannot read: Is a directory\n");
  EXPECT_EQ(Spool(), kEntry);
  EXPECT_TRUE(dir_.Exists("bbs/A.OUT"));
}

TEST_F(BbspostTest, IgnoresArguments) {
  Control("A.OUT\r\n");
  Bbs("A.OUT", kMessage);
  RunResult r =
      RunProgram(BBSPOST_PATH, dir_.Path("bbs"),
                 {{"DOSDRIVE", dir_.Path("drive")}}, {}, {"-h", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Spool(), kEntry);
}

}  // namespace
