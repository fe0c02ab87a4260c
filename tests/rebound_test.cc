// End-to-end tests: rebound run in scratch station directories, every file
// compared byte for byte.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "echo_reply.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

// The station directory is the current directory of every run.
class ReboundTest : public testing::Test {
 protected:
  void Queue(const std::string& bytes) { dir_.Write("ECHO.OUT", bytes); }
  std::optional<std::string> Queued() { return dir_.Read("ECHO.OUT"); }
  std::optional<std::string> Replies() { return dir_.Read("ECHO.IN"); }

  RunResult Run(std::optional<std::string> mycall = "MYSTN",
                const std::map<int, std::uint64_t>& limits = {}) {
    return RunProgram(REBOUND_PATH, dir_.path(), {{"MYCALL", mycall}}, limits);
  }
  // A run that must answer everything quietly and delete the queue.
  void RunClean(std::optional<std::string> mycall = "MYSTN") {
    RunResult r = Run(mycall);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir_.List(), std::vector<std::string>{"ECHO.IN"});
  }

  ScratchDir dir_;
};

const std::string kMessage =
    "From: call2@bbs2\r\nSubject: Hi\r\n\r\nHello\r\n/EX\r\n";
const std::string kReply =
    "To:  call2\r\n"
    "From: ECHO @ MYSTN\r\n"
    "Subject: Hi\r\n"
    "Auto-Submitted: auto-replied\r\n"
    "\r\n"
    "Response from the Echo server at MYSTN\r\n"
    "\r\n"
    "\r\n"
    "Hello\r\n"
    "\r\n"
    "[Server: ECHO @ MYSTN]\r\n"
    "/EX\r\n";

TEST_F(ReboundTest, AnswersTheMessageAndDeletesTheQueue) {
  Queue(kMessage);
  RunClean();
  EXPECT_EQ(Replies(), kReply);
  EXPECT_EQ(Reply(" call2", "Hi", "\r\nHello\r\n"), kReply);
}

// A queue in two spellings is answered in one run, ECHO.OUT first.
TEST_F(ReboundTest, EverySpellingOfTheQueue) {
  dir_.Write("echo.out", "From: a1@x\r\nSubject: one\r\nline 1\r\n/EX\r\n");
  Queue(kMessage);
  RunClean();
  EXPECT_EQ(Replies(), kReply + Reply(" a1", "one", "line 1\r\n"));
}

TEST_F(ReboundTest, SeveralMessagesBehindEarlierReplies) {
  const std::string earlier = "To: x\r\nearlier reply\r\n/EX\r\n";
  dir_.Write("ECHO.IN", earlier);
  Queue(kMessage +
        "From: a1@x\r\nSubject: one\r\nline 1\r\n/EX\r\n"
        "Subject: two\r\nFrom: a2@y\r\n\r\nline 2a\r\nline 2b\r\n/ex\r\n");
  RunClean();
  EXPECT_EQ(Replies(), earlier + kReply + Reply(" a1", "one", "line 1\r\n") +
                           Reply(" a2", "two", "\r\nline 2a\r\nline 2b\r\n"));
}

// And so is the reason of a message queued again from ECHO.BAD.
TEST_F(ReboundTest, RoutingHeadersAreLeftOutWherever) {
  Queue(
      "x-set-aside: why\r\n"
      "TO: t\r\nfrom: f@x\r\nDATE: d\r\nmessage-id: <1@x>\r\nX-MSGTYPE: p\r\n"
      "x-ccopy: q\r\nSUBJECT: s\r\nCC: c\r\nReceived: r\r\nReply-To: y\r\n"
      "Toby: kept\r\nDates: kept\r\nCc kept\r\nX-msgtype kept\r\n\r\n"
      "body\r\nTo: in body\r\nDate:in body\r\ncc:\r\nX-Set-Aside:\r\n"
      "X-Set-Asides kept\r\n  To: indented\r\n/EX\r\n");
  RunClean();
  EXPECT_EQ(
      Replies(),
      Reply(" f", "s",
            "Received: r\r\nReply-To: y\r\nToby: kept\r\nDates: kept\r\n"
            "Cc kept\r\nX-msgtype kept\r\n\r\nbody\r\nX-Set-Asides kept\r\n"
            "  To: indented\r\n"));
}

TEST_F(ReboundTest, EmptyLinesBeforeAMessageArePassedOver) {
  Queue(
      "\r\n\r\nFrom: a@b\r\nSubject: s\r\n\r\none\r\n\r\n\r\ntwo\r\n\r\n/EX\r\n"
      "\r\n\n\r\n");
  RunClean();
  EXPECT_EQ(Replies(), Reply(" a", "s", "\r\none\r\n\r\n\r\ntwo\r\n\r\n"));
}

TEST_F(ReboundTest, MessageOfTheEndLineAlone) {
  Queue(kMessage + "/EX\r\n\r\n/ex\r\n");
  RunClean();
  const std::string empty =
      "To: (null)\r\nFrom: ECHO @ MYSTN\r\nSubject: (null)\r\nAuto-Submitted: "
      "auto-replied\r\n\r\n"
      "Response from the Echo server at MYSTN\r\n\r\n\r\n"
      "[Server: ECHO @ MYSTN]\r\n/EX\r\n";
  EXPECT_EQ(Replies(), kReply + empty + empty);
}

TEST_F(ReboundTest, EndOfTheQueueEndsTheLastMessage) {
  const struct {
    std::string tail, quoted;
  } cases[] = {
      {"", "Hello\r\n"},
      // A last line without line end is completed by the one that opens
      // the server line.
      {"end", "Hello\r\nend"},
      {"/EX ", "Hello\r\n /EX "},  // with a blank: it reads as an end
      {"/EX", "Hello\r\n"},        // an end line, so no "/EX" in the quotation
      {"/eX", "Hello\r\n"},
      {"To: x", "Hello\r\n"},  // left out, so nothing needs completing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    dir_.Write("ECHO.IN", "");
    Queue("From: a@b\r\nSubject: s\r\nHello\r\n" + c.tail);
    RunClean();
    EXPECT_EQ(Replies(), Reply(" a", "s", c.quoted));
  }
}

TEST_F(ReboundTest, EmptyQueueIsDeleted) {
  for (std::string bytes : {""s, "\r\n\r\n\n"s, "\x1a"s, "\r\n\x1a\x1a"s}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    std::filesystem::remove(dir_.Path("ECHO.IN"));
    Queue(bytes);
    RunClean();
    EXPECT_EQ(Replies(), "");  // created, nothing appended
  }
  dir_.Write("ECHO.IN", kReply);
  Queue("");
  RunClean();
  EXPECT_EQ(Replies(), kReply);
}

TEST_F(ReboundTest, NoQueue) {
  RunResult r = Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(dir_.List(), std::vector<std::string>{});
}

std::string Lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "line " + std::to_string(i) + "\r\n";
  return lines;
}

TEST_F(ReboundTest, MessageOf1023LinesIsAnswered) {
  // Header lines and empty lines count as well.
  const std::string message =
      "From: a@b\r\nSubject: s\r\n\r\n" + Lines(1020) + "/EX\r\n";
  Queue(message);
  RunClean();
  EXPECT_EQ(Replies(), Reply(" a", "s", "\r\n" + Lines(1020)));
}

const std::string kSetAside =
    "Too many body line\n"
    "rebound: ECHO.OUT: message of more than 1023 lines set aside in "
    "ECHO.BAD\n";

// The queue behind it is answered; the message stands whole in ECHO.BAD,
// behind the line of its reason, and the exit status tells of it. The
// next run appends to ECHO.BAD.
TEST_F(ReboundTest, MessageOf1024LinesIsSetAside) {
  const std::string why = "X-Set-Aside: message of more than 1023 lines\r\n";
  const std::string too_long =
      "\r\nFrom: a@b\r\nSubject: s\r\n\r\n" + Lines(1021) + "/EX\r\n";
  Queue(kMessage + too_long + kMessage);
  RunResult r = Run();
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kSetAside);
  EXPECT_EQ(Replies(), kReply + kReply);
  EXPECT_EQ(dir_.Read("ECHO.BAD"), "\r\n" + why + too_long.substr(2));
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"ECHO.BAD", "ECHO.IN"}));
  // Ended by the end of the queue, it is given an end line there.
  const std::string open_end = "From: c@d\r\n" + Lines(1023);
  Queue(kMessage + open_end);
  r = Run();
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, kSetAside);
  EXPECT_EQ(Replies(), kReply + kReply + kReply);
  EXPECT_EQ(dir_.Read("ECHO.BAD"),
            "\r\n" + why + too_long.substr(2) + why + open_end + "/EX\r\n");
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"ECHO.BAD", "ECHO.IN"}));
}

// The limit holds however the lines come: in short runs between lines
// with a colon, quoted lines the reader hands out one by one, and marker
// lines, so that most runs are not counted where they stand.
TEST_F(ReboundTest, LimitHoldsBetweenLinesOfEveryKind) {
  auto body = [](int count) {
    const std::string kinds[] = {"\r\n", "x\r\n", "a: b\r\n",
                                 "Auto-Submitted: no\r\n"};
    std::string lines;
    for (int i = 0; i < count; ++i) lines += kinds[i % 4];
    return lines;
  };
  const std::string head = "From: a@b\r\nSubject: s\r\n\r\n";
  Queue(head + body(1020) + "/EX\r\n");
  RunClean();
  EXPECT_EQ(Replies(), Reply(" a", "s", "\r\n" + body(1020)));
  const std::string too_long = head + body(1021) + "/EX\r\n";
  Queue(too_long + kMessage);
  RunResult r = Run();
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, kSetAside);
  EXPECT_EQ(Replies(), Reply(" a", "s", "\r\n" + body(1020)) + kReply);
  EXPECT_EQ(dir_.Read("ECHO.BAD"),
            "X-Set-Aside: message of more than 1023 lines\r\n" + too_long);
}

TEST_F(ReboundTest, SenderAndSubject) {
  const struct {
    std::string lines, to, subject;
  } cases[] = {
      {"From: call2@bbs2.area\r\n", " call2", "(null)"},
      {"From: call2\r\n", " call2", "(null)"},  // no line end in the header
      {"From:call2@x\r\n", "call2", "(null)"},
      // Of an address in angle brackets, as for bbspost.
      {"From: Some Name <call2@host>\r\n", " call2", "(null)"},
      {"From: \"Last, First\" <call2@host>\r\n", " call2", "(null)"},
      {"From:  <call2@host>\r\n", "  call2", "(null)"},
      {"From:Name<call2@host>\r\n", "call2", "(null)"},
      {"From: Name < call2@host >\r\n", " call2", "(null)"},
      {"From: Name < call 2@host >\r\n", " call 2", "(null)"},
      {"From: call2@host (Some Name)\r\n", " call2", "(null)"},
      {"FROM:@@call2@x\r\n", "call2", "(null)"},
      {"From: a@x, b@y\r\nFrom: c@z\r\n", " a", "(null)"},
      {"From:\r\nFrom: late@x\r\n", " late", "(null)"},
      {"Subject: Hi there\r\n", "(null)", "Hi there"},
      {"Subject:Hi\r\n", "(null)", "Hi"},
      {"subject:\tHi\r\n", "(null)", "Hi"},
      {"Subject:  two blanks\r\n", "(null)", " two blanks"},
      {"Subject: a: b\r\n", "(null)", "a: b"},
      {"Subject:\r\nSubject: second\r\n", "(null)", "second"},
      {"Subject: first\r\nSubject: second\r\n", "(null)", "first"},
      // Body lines count too.
      {"X: y\r\n\r\nFrom: body@x\r\nSubject: body\r\n", " body", "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    dir_.Write("ECHO.IN", "");
    Queue(c.lines + "text\r\n/EX\r\n");
    RunClean();
    std::string quoted = c.lines.starts_with("X: y") ? "X: y\r\n\r\n" : "";
    EXPECT_EQ(Replies(), Reply(c.to, c.subject, quoted + "text\r\n"));
  }
}

TEST_F(ReboundTest, SenderAndSubjectDoNotCarryOver) {
  Queue(kMessage + "text\r\n/EX\r\nSubject: third\r\n/EX\r\n");
  RunClean();
  EXPECT_EQ(Replies(), kReply + Reply("(null)", "(null)", "text\r\n") +
                           Reply("(null)", "third", ""));
}

TEST_F(ReboundTest, LongLinesAreOneLine) {
  // As 255-character pieces, the tail of each would be an end line or a
  // "To:" line.
  const std::string end_tail = std::string(255, 'x') + "/EX";
  const std::string to_tail = std::string(255, 'y') + "To: z";
  const std::string huge(200000, 'h');
  Queue("From: a@b\r\n" + end_tail + "\r\n" + to_tail + "\r\n" + huge +
        "\r\n/EX\r\n");
  RunClean();
  EXPECT_EQ(Replies(),
            Reply(" a", "(null)",
                  end_tail + "\r\n" + to_tail + "\r\n" + huge + "\r\n"));
}

// Every byte survives, NUL included, but those the mail software would
// take for structure (see hostile_test.cc for those).
TEST_F(ReboundTest, EveryByteOfALineSurvives) {
  Queue(
      "From: \xe4\0b\tc@x\r\nSubject: s\0\xff\r\n"
      "8-bit \xe4\xf6\xfc\r\nNUL \0 byte\r\n/AB and /ACK\r\nbare LF\n/EX\n"s);
  RunClean();
  EXPECT_EQ(Replies(), Reply(" \xe4\0b\tc"s, "s\0\xff"s,
                             "8-bit \xe4\xf6\xfc\r\nNUL \0 byte\r\n"
                             "/AB and /ACK\r\nbare LF\r\n"s));
}

TEST_F(ReboundTest, CtrlZAtTheEndOfEchoInIsRemoved) {
  dir_.Write("ECHO.IN", "To: x\r\nold\r\n/EX\r\n\x1a\x1a");
  Queue(kMessage);
  RunClean();
  EXPECT_EQ(Replies(), "To: x\r\nold\r\n/EX\r\n" + kReply);
}

TEST_F(ReboundTest, CallSign) {
  Queue(kMessage);
  RunResult r = Run(std::nullopt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Replies(),
            "To:  call2\r\nFrom: ECHO @ (null)\r\nSubject: Hi\r\n"
            "Auto-Submitted: auto-replied\r\n\r\n"
            "Response from the Echo server at (null)\r\n\r\n\r\nHello\r\n\r\n"
            "[Server: ECHO @ (null)]\r\n/EX\r\n");
}

// A MYCALL that is no call answers nothing: one line, status 2, and the
// queue waits untouched for it mended.
TEST_F(ReboundTest, CallSignThatIsNoCall) {
  const struct {
    std::string mycall, said;
  } cases[] = {
      {"", "\"\" is no call: empty"},
      {"DB0XYZ\r\n/EX\r\nTo: victim",
       "\"DB0XYZ\\x0d\\x0a/EX\\x0d\\x0aTo: victim\" "
       "is no call: a control character"},
      {"A\n/EX", "\"A\\x0a/EX\" is no call: a control character"},
      {"DB0 XY", "\"DB0 XY\" is no call: more than one word"},
      {"DB0XYZ-10", "\"DB0XYZ-10\" is no call: more than 6 characters"},
      {std::string(100000, 'D'),
       "\"" + std::string(40, 'D') +
           "...\" is no call: more than 6 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    Queue(kMessage);
    RunResult r = Run(c.mycall);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rebound: MYCALL " + c.said + "\n");
    EXPECT_EQ(dir_.List(), std::vector<std::string>{"ECHO.OUT"});
    EXPECT_EQ(Queued(), kMessage);
  }
}

// Automatic mail is not answered: a reply to a bounce, an out-of-office
// reply or a list would start two responders mailing each other for ever.
// It is set aside with its reason, and the queue behind it is answered.
// Replies say that they are automatic themselves.
TEST_F(ReboundTest, AutomaticMailIsSetAside) {
  const struct {
    std::string lines, why;  // why empty: answered
  } cases[] = {
      {"From: Mail Delivery System <MAILER-DAEMON@mail.example.net>\r\n",
       "From: \"MAILER-DAEMON\""},
      {"From: MAILER-DAEMON <>\r\n", "From: \"\""},
      {"From: <>\r\n", "From: \"\""},
      {"From:\r\n", "From: \"\""},
      {"From:@\r\n", "From: \"\""},
      // Judged as the reply would carry it: without a stray CR.
      {"From: MAILER-DAEMON\r\r\n", "From: \"MAILER-DAEMON\""},
      {"From:\r\r\n", "From: \"\""},
      {"From: \r\r\n", "From: \"\""},
      {"From: postmaster@db0xyz.ampr.org\r\n", "From: \"postmaster\""},
      {"From: hamnet-request@lists.example.org\r\n",
       "From: \"hamnet-request\""},
      {"From: owner-hamnet@lists.example.org\r\n", "From: \"owner-hamnet\""},
      {"From: dk5xy@x\r\nAuto-Submitted: auto-replied\r\n",
       "Auto-Submitted: \"auto-replied\""},
      {"From: dk5xy@x\r\nauto-submitted: auto-generated (vacation)\r\n",
       "Auto-Submitted: \"auto-generated (vacation)\""},
      {"From: dk5xy@x\r\nPrecedence: bulk\r\n", "Precedence: \"bulk\""},
      {"From: dk5xy@x\r\nPrecedence: junk\r\n", "Precedence: \"junk\""},
      {"From: hamnet@lists.example.org\r\nPrecedence: list\r\n",
       "Precedence: \"list\""},
      {"Return-Path: <>\r\nFrom: dk5xy@x\r\n", "Return-Path: \"<>\""},
      // A person's mail.
      {"From: Hans Muster <dk5xy@mail.example.net>\r\n", ""},
      {"From: dk5xy@x\r\nAuto-Submitted: no\r\n", ""},
      {"From: dk5xy@x\r\nPrecedence: first-class\r\n", ""},
      {"Return-Path: <dk5xy@x>\r\nFrom: dk5xy@x\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    dir_.Write("ECHO.IN", "");
    std::remove(dir_.Path("ECHO.BAD").c_str());
    const std::string message = c.lines + "Subject: s\r\n\r\ntext\r\n/EX\r\n";
    Queue(message + kMessage);
    RunResult r = Run();
    if (c.why.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(Replies()->starts_with("To:  dk5xy\r\n")) << *Replies();
      EXPECT_TRUE(Replies()->ends_with(kReply));
      continue;
    }
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "rebound: ECHO.OUT: automatic message (" + c.why +
                         ") set aside in ECHO.BAD\n");
    EXPECT_EQ(dir_.Read("ECHO.BAD"),
              "X-Set-Aside: automatic message (" + c.why + ")\r\n" + message);
    EXPECT_EQ(Replies(), kReply);
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"ECHO.BAD", "ECHO.IN"}));
  }
}

TEST_F(ReboundTest, NamesIgnoreCase) {
  dir_.Write("echo.out", kMessage);
  dir_.Write("Echo.In", "");
  RunResult r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"Echo.In"});
  EXPECT_EQ(dir_.Read("Echo.In"), kReply);
}

TEST_F(ReboundTest, UnusableFiles) {
  // ECHO.IN cannot be opened: the queue stays as it is.
  dir_.MakeDir("ECHO.IN");
  Queue(kMessage);
  RunResult r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rebound: ECHO.IN: cannot open: Is a directory\n");
  EXPECT_EQ(Queued(), kMessage);
  std::filesystem::remove_all(dir_.Path("ECHO.IN"));

  // ECHO.OUT cannot be read: ECHO.IN is not created.
  std::filesystem::remove(dir_.Path("ECHO.OUT"));
  dir_.MakeDir("ECHO.OUT");
  r = Run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "rebound: ECHO.OUT: cannot read: Is a directory\n");
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"ECHO.OUT"});
}

// A message whose reply is about 40 KiB, so that replies are written a
// few at a time.
std::string BigMessage(int i) {
  return "From: c" + std::to_string(i) + "@x\r\nSubject: big\r\n" +
         std::string(40000, 'a' + i) + "\r\n/EX\r\n";
}

std::string BigReply(int i) {
  return Reply(" c" + std::to_string(i), "big",
               std::string(40000, 'a' + i) + "\r\n");
}

TEST_F(ReboundTest, FailedWriteLeavesNoHalfReply) {
  // Earlier replies larger than the queue, so that the file size limit
  // that stops a write to ECHO.IN leaves room to rewrite ECHO.OUT.
  const std::string earlier =
      "To: x\r\n" + std::string(300000, 'e') + "\r\n/EX\r\n";
  const int n = 6;
  std::string queue;
  for (int i = 0; i < n; ++i) queue += BigMessage(i);

  // Not even the first reply fits: nothing changes.
  dir_.Write("ECHO.IN", earlier);
  Queue(queue);
  RunResult r = Run("MYSTN", {{RLIMIT_FSIZE, earlier.size() + 1000}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rebound: ECHO.IN: cannot write: File too large\n");
  EXPECT_TRUE(Replies() == earlier);
  EXPECT_TRUE(Queued() == queue);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"ECHO.IN", "ECHO.OUT"}));

  // Room for exactly three replies: they stay, the fourth is not begun,
  // and exactly their messages leave the queue.
  r = Run("MYSTN", {{RLIMIT_FSIZE, earlier.size() + 3 * BigReply(0).size()}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "rebound: ECHO.IN: cannot write: File too large\n");
  std::string answered = earlier;
  for (int i = 0; i < 3; ++i) answered += BigReply(i);
  EXPECT_TRUE(Replies() == answered);
  EXPECT_TRUE(Queued() == queue.substr(queue.find(BigMessage(3))));
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"ECHO.IN", "ECHO.OUT"}));

  // Once there is room again, the rest is answered, nothing twice.
  RunClean();
  for (int i = 3; i < n; ++i) answered += BigReply(i);
  EXPECT_TRUE(Replies() == answered);
}

TEST_F(ReboundTest, QueueThatCannotBeCutStaysForTheNextRun) {
  // Room for two replies but not for the four unanswered messages: the
  // replies stay, the queue stays claimed with its record, and the next
  // run answers the rest, every message once.
  const int n = 6;
  std::string queue;
  for (int i = 0; i < n; ++i) queue += BigMessage(i);
  Queue(queue);
  RunResult r = Run("MYSTN", {{RLIMIT_FSIZE, 2 * BigReply(0).size()}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "rebound: ECHO.OUT: cannot keep the unanswered rest: File too "
            "large; the mail stays in .echo.out.work for the next run\n"
            "rebound: ECHO.IN: cannot write: File too large\n");
  EXPECT_TRUE(Replies() == BigReply(0) + BigReply(1));
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{
                             ".echo.out.record", ".echo.out.work", "ECHO.IN"}));
  EXPECT_TRUE(dir_.Read(".echo.out.work") == queue);
  RunClean();
  std::string answered;
  for (int i = 0; i < n; ++i) answered += BigReply(i);
  EXPECT_TRUE(Replies() == answered);
}

TEST_F(ReboundTest, ManyMessages) {
  std::string queue, replies;
  for (int i = 0; i < 3000; ++i) {
    std::string from = " c" + std::to_string(i);
    queue += "From:" + from + "@x\r\nSubject: s\r\n\r\nbody\r\n/EX\r\n";
    replies += Reply(from, "s", "\r\nbody\r\n");
  }
  Queue(queue);
  RunClean();
  EXPECT_EQ(Replies(), replies);
}

// A reply's head needs its From: and Subject: values: what is quoted in
// front of them beyond what is held is read again once they are known.
// The reply is the one to the same lines with the head in front.
TEST_F(ReboundTest, HeadBehindMegabytesOfQuotedLines) {
  std::string body;
  for (int i = 0; i < 900; ++i)
    body += std::string(3000, 'a' + i % 26) + "\r\n";
  const std::string head = "From: late@x\r\nSubject: late\r\n";
  Queue(head + body + "/EX\r\n" + body + head + "/EX\r\n");
  RunClean();
  const std::string replies = Replies().value_or("");
  ASSERT_EQ(replies.size() % 2, 0u);
  const std::size_t half = replies.size() / 2;
  EXPECT_TRUE(replies.substr(0, half) == replies.substr(half));
  EXPECT_TRUE(replies.find(body) != std::string::npos);
}

// A message larger than the memory the program may take, its quoted line
// in front of the head that the reply needs first, is read again and
// answered whole: memory does not follow the size of a message.
TEST_F(ReboundTest, MessageLargerThanItsMemoryAnsweredWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
  const std::string line = std::string(64 << 20, 'h') + "\r\n";
  Queue(kMessage + "From: h@x\r\n" + line + "/EX\r\n" + kMessage);
  RunResult r = Run("MYSTN", {{RLIMIT_AS, 48 << 20}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Replies() == kReply + Reply(" h", "(null)", line) + kReply);
  EXPECT_FALSE(Queued());
#endif
}

TEST_F(ReboundTest, IgnoresArguments) {
  Queue(kMessage);
  RunResult r = RunProgram(REBOUND_PATH, dir_.path(), {{"MYCALL", "MYSTN"}}, {},
                           {"-h", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Replies(), kReply);
}

}  // namespace
