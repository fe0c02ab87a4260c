// End-to-end tests: echosend run in scratch station directories with a
// fake sendmail that records its arguments and standard input and ends as
// a plan says (0, a status, killed, or killing its caller), every file and
// every mail handed over compared byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "echo_reply.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

// Records each call as mta/sent/NNNN, its arguments one per line, an
// empty line, then its standard input; call N ends as line N of mta/plan
// says:
// a status (0 when there is no such line), "kill" (killed before it took
// the mail), "queued-kill" (killed once it took it), "kill-caller" (it
// took the mail, then kills the echosend that runs it, then ends 0),
// "hang" (it never ends), "hang-hard" (nor on SIGTERM; what it started
// neither: its pid in mta/hung), "term-caller" (it sends SIGTERM to the
// echosend that runs it, then hangs) or "taken-term-caller" (it takes the
// mail, sends SIGTERM to its caller and ends 0, SIGTERM ignored).
constexpr std::string_view kFakeSendmail = R"sh(#!/bin/sh
mta=$(dirname "$0")
n=$(ls "$mta/sent" | wc -l)
echo call >>"$mta/calls"
how=$(sed -n "$(wc -l <"$mta/calls")p" "$mta/plan" 2>/dev/null)
record() {
  { for a in "$@"; do printf '%s\n' "$a"; done; echo; cat; } >"$mta/.new"
  mv "$mta/.new" "$mta/sent/$(printf %04d "$n")"
}
case "$how" in
kill) cat >/dev/null; kill -9 $$ ;;
queued-kill) record "$@"; kill -9 $$ ;;
kill-caller) record "$@"; kill -9 $PPID; exit 0 ;;
hang) cat >/dev/null; sleep 1000 ;;
term-caller) cat >/dev/null; kill -TERM $PPID; sleep 1000 ;;
taken-term-caller) trap '' TERM; record "$@"; kill -TERM $PPID; exit 0 ;;
hang-hard) trap '' TERM; cat >/dev/null; sleep 1000 & echo $! >"$mta/hung"
  wait ;;
''|0) record "$@"; exit 0 ;;
*) cat >/dev/null; exit "$how" ;;
esac
)sh";

class EchosendTest : public testing::Test {
 protected:
  EchosendTest() {
    dir_.MakeDir("mta/sent");
    dir_.Write("mta/sendmail", std::string(kFakeSendmail));
    chmod(dir_.Path("mta/sendmail").c_str(), 0700);
  }

  void Queue(const std::string& bytes) { dir_.Write("ECHO.IN", bytes); }
  void Plan(const std::string& lines) { dir_.Write("mta/plan", lines); }

  RunResult Run(std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("MAILDOMAIN", "station.example");
    env.try_emplace("SENDMAIL", dir_.Path("mta/sendmail"));
    return RunProgram(ECHOSEND_PATH, dir_.path(), env);
  }

  // The mails handed over, in order: arguments and message.
  std::vector<std::string> Sent() const {
    std::vector<std::string> mails;
    for (const std::string& name : dir_.List("mta/sent")) {
      mails.push_back(*dir_.Read("mta/sent/" + name));
    }
    return mails;
  }

  // Forgets what the fake took and was told, for the next case.
  void ForgetSent() {
    std::filesystem::remove_all(dir_.Path("mta/sent"));
    std::filesystem::remove(dir_.Path("mta/calls"));
    dir_.MakeDir("mta/sent");
  }

  // A run that goes on from what was left: it ends 0, and every reply
  // has gone once, in order, with the texts given.
  void ExpectTheNextRunSendsTheRest(const std::vector<std::string>& texts) {
    RunResult r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_NE(sent[i].find("\n" + texts[i] + "\n"), std::string::npos) << i;
    }
    EXPECT_EQ(Station(), std::vector<std::string>{});
  }

  // The files of the station directory, the fake's left out.
  std::vector<std::string> Station() const {
    std::vector<std::string> names;
    for (const std::string& n : dir_.List()) {
      if (n != "mta") names.push_back(n);
    }
    return names;
  }

  ScratchDir dir_;
};

// The line of a mail that begins with name.
std::string Header(const std::string& mail, const std::string& name) {
  std::size_t at = mail.find("\n" + name);
  if (at == std::string::npos) return "";
  return mail.substr(at + 1, mail.find('\n', at + 1) - at - 1);
}

// What stands in a mail handed over but its Date: line, which tells the
// time of sending.
std::string Undated(const std::string& mail) {
  std::string date = Header(mail, "Date: ");
  std::string out = mail;
  if (!date.empty()) out.erase(out.find(date), date.size() + 1);
  return out;
}

TEST_F(EchosendTest, HandsEachReplyToSendmailAndDeletesTheQueue) {
  Queue(Reply(" dk5xy", "Gateway test", "Hello echo\r\n73 de Klaus\r\n") +
        Reply(" DB0ABC", "second", "two\r\n"));
  RunResult r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Station(), std::vector<std::string>{});
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  std::string id = Header(sent[0], "Message-ID: ");
  EXPECT_TRUE(id.starts_with("Message-ID: <echo.")) << id;
  EXPECT_TRUE(id.ends_with("@station.example>")) << id;
  EXPECT_NE(id, Header(sent[1], "Message-ID: "));
  EXPECT_EQ(Undated(sent[0]),
            "-i\n-f\n<>\n--\ndk5xy@station.example\n\n"
            "To: dk5xy@station.example\n"
            "From: echo@station.example\n"
            "Subject: Gateway test\n" +
                id +
                "\n"
                "Auto-Submitted: auto-replied\n"
                "MIME-Version: 1.0\n"
                "Content-Type: text/plain; charset=UTF-8\n"
                "Content-Transfer-Encoding: 8bit\n"
                "\n"
                "Response from the Echo server at MYSTN\n"
                "\n"
                "Hello echo\n"
                "73 de Klaus\n"
                "\n"
                "[Server: ECHO @ MYSTN]\n");
  EXPECT_TRUE(Header(sent[0], "Date: ").ends_with(" +0000"));
  EXPECT_TRUE(sent[1].starts_with("-i\n-f\n<>\n--\nDB0ABC@station.example\n"));
}

// Started with SIGCHLD ignored, as a caller may pass it on across exec,
// echosend still learns how sendmail ended: each reply goes once.
TEST_F(EchosendTest, SigchldIgnoredByTheCallerSendsEachReplyOnce) {
  Queue(Reply(" dk5xy", "a", "one\r\n") + Reply(" dk5xz", "b", "two\r\n"));
  RunResult r =
      RunProgram("/bin/bash", dir_.path(),
                 {{"MAILDOMAIN", "station.example"},
                  {"SENDMAIL", dir_.Path("mta/sendmail")}},
                 {}, {"-c", "trap '' CHLD; exec \"$0\"", ECHOSEND_PATH});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Station(), std::vector<std::string>{});
}

TEST_F(EchosendTest, NothingQueuedIsNoWork) {
  RunResult r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Sent().size(), 0u);
}

TEST_F(EchosendTest, ReplyToNoCallIsSetAsideAndNoneSent) {
  const std::string null = Reply(" (null)", "x", "from nobody\r\n");
  const std::string hans = Reply(" hans", "y", "from a name\r\n");
  const std::string good = Reply(" dk5xy", "z", "to a call\r\n");
  Queue(null + good + hans);
  RunResult r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "echosend: ECHO.IN: reply whose addressee \"(null)\" is no call "
            "(no digit) set aside in ECHO.BAD\n"
            "echosend: ECHO.IN: reply whose addressee \"hans\" is no call "
            "(no digit) set aside in ECHO.BAD\n");
  EXPECT_EQ(Station(), std::vector<std::string>{"ECHO.BAD"});
  EXPECT_EQ(dir_.Read("ECHO.BAD"),
            "X-Set-Aside: reply whose addressee \"(null)\" is no call (no "
            "digit)\r\n" +
                null +
                "X-Set-Aside: reply whose addressee \"hans\" is no call (no "
                "digit)\r\n" +
                hans);
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\nto a call\n"), std::string::npos);
}

// The one call rule (amateur_call.h) at its edges: a name the BBS could
// hold, but no amateur call, is no addressee for a reply.
TEST_F(EchosendTest, ReplyToANameOfDigitsOrAWrongSsidIsSetAside) {
  const struct {
    std::string to, fault;
  } cases[] = {
      {"123456", "no letter"},
      {"dk-5xy", "an SSID other than digits"},
      {"dk5xy-", "no SSID behind the '-'"},
      {"ab-12", "no digit"},
  };
  for (const auto& c : cases) {
    const std::string reply = Reply(" " + c.to, "x", "text\r\n");
    Queue(reply);
    RunResult r = Run();
    EXPECT_EQ(r.status, 3) << c.to;
    const std::string why =
        "reply whose addressee \"" + c.to + "\" is no call (" + c.fault + ")";
    EXPECT_EQ(r.err, "echosend: ECHO.IN: " + why + " set aside in ECHO.BAD\n");
    EXPECT_EQ(dir_.Read("ECHO.BAD"), "X-Set-Aside: " + why + "\r\n" + reply);
    EXPECT_EQ(Sent().size(), 0u) << c.to;
    std::filesystem::remove(dir_.Path("ECHO.BAD"));
  }
}

TEST_F(EchosendTest, WrongSettingsSendNothing) {
  const std::string queue = Reply(" dk5xy", "z", "x\r\n");
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  } cases[] = {
      {{{"MAILDOMAIN", std::nullopt}}, "echosend: MAILDOMAIN is not set\n"},
      {{{"MAILDOMAIN", "a b"}},
       "echosend: MAILDOMAIN \"a b\" is no domain: a character other than a "
       "letter, a digit, '-' or '.'\n"},
      {{{"ECHO_ADDRESS", "<echo>@x"}},
       "echosend: ECHO_ADDRESS \"<echo>@x\" is no address: a character in its "
       "local part other than a letter, a digit or one of \"._+-\"\n"},
      {{{"SENDMAIL", "sendmail"}},
       "echosend: SENDMAIL \"sendmail\" is no absolute path\n"},
      {{{"CHARSET", "klingon"}},
       "echosend: CHARSET \"klingon\" is no charset known here\n"},
      {{{"SENDMAIL_TIMEOUT", "0"}},
       "echosend: SENDMAIL_TIMEOUT \"0\" is no number of seconds from 1 to "
       "86400\n"},
      {{{"SENDMAIL_TIMEOUT", "5m"}},
       "echosend: SENDMAIL_TIMEOUT \"5m\" is no number of seconds from 1 to "
       "86400\n"},
  };
  for (auto& c : cases) {
    Queue(queue);
    RunResult r = Run(c.env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(dir_.Read("ECHO.IN"), queue);
  }
  EXPECT_EQ(Sent().size(), 0u);
}

TEST_F(EchosendTest, SettingsShapeTheMail) {
  Queue(Reply(" dk5xy",
              "Gr\xfc\xdf"
              "e",
              "\xe4\xf6\xfc\r\n"));
  RunResult r = Run({{"MAILDOMAIN", "bbs.example.org"},
                     {"ECHO_ADDRESS", "echo-server@example.org"},
                     {"CHARSET", "ISO-8859-1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("-i\n-f\n<>\n--\ndk5xy@bbs.example.org\n"));
  EXPECT_EQ(Header(sent[0], "From: "), "From: echo-server@example.org");
  EXPECT_EQ(Header(sent[0], "Subject: "), "Subject: =?iso-8859-1?B?R3L832U=?=");
  EXPECT_EQ(Header(sent[0], "Content-Type: "),
            "Content-Type: text/plain; charset=ISO-8859-1");
  EXPECT_NE(sent[0].find("\n\xe4\xf6\xfc\n"), std::string::npos);
}

// A sendmail that fails, or that is killed, keeps that reply and the rest
// for the next run, which sends each once.
TEST_F(EchosendTest, FailingOrKilledSendmailLosesNoReply) {
  const std::string a = Reply(" dk5xy", "a", "one\r\n");
  const std::string b = Reply(" dk5xz", "b", "two\r\n");
  const std::string c = Reply(" dk5xw", "c", "three\r\n");
  struct Case {
    std::string how, line;
  } cases[] = {
      {"75", "ended with status 75"},
      {"kill", "was killed by signal 9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    ForgetSent();
    Queue(a + b + c);
    Plan("0\n" + k.how + "\n");
    RunResult r = Run();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "echosend: ECHO.IN: " + dir_.Path("mta/sendmail") + " " +
                         k.line +
                         " on the reply to dk5xz; unsent mail kept in "
                         ".echo.in.work; the next run goes on with it\n");
    EXPECT_EQ(dir_.Read(".echo.in.work"), a + b + c);
    EXPECT_EQ(Station(),
              (std::vector<std::string>{".echo.in.record", ".echo.in.work"}));
    ASSERT_EQ(Sent().size(), 1u);
    // The queue report tells of the two replies left there.
    RunResult q = RunProgram(BBSQ_PATH, dir_.path());
    EXPECT_NE(q.out.find("ECHO.IN, claimed by echosend: 2 messages "),
              std::string::npos)
        << q.out;
    EXPECT_NE(q.out.find(", 2 replies waiting for the mail software\n"),
              std::string::npos)
        << q.out;
    ExpectTheNextRunSendsTheRest({"one", "two", "three"});
  }
}

// A sendmail that hangs is stopped at SENDMAIL_TIMEOUT, its process group
// with it (SIGTERM, then SIGKILL for one that ignores it): that reply and
// the rest wait for the next run, which sends each once.
TEST_F(EchosendTest, HangingSendmailIsStoppedAndLosesNoReply) {
  const std::string a = Reply(" dk5xy", "a", "one\r\n");
  const std::string b = Reply(" dk5xz", "b", "two\r\n");
  for (std::string how : {"hang", "hang-hard"}) {
    SCOPED_TRACE(how);
    ForgetSent();
    Queue(a + b);
    Plan("0\n" + how + "\n");
    RunResult r = RunProgram(ECHOSEND_PATH, dir_.path(),
                             {{"MAILDOMAIN", "station.example"},
                              {"SENDMAIL", dir_.Path("mta/sendmail")},
                              {"SENDMAIL_TIMEOUT", "1"}},
                             {}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "echosend: ECHO.IN: " + dir_.Path("mta/sendmail") +
                         " did not end within 1 s and was stopped on the reply "
                         "to dk5xz; unsent mail kept in .echo.in.work; the "
                         "next run goes on with it\n");
    EXPECT_EQ(dir_.Read(".echo.in.work"), a + b);
    ASSERT_EQ(Sent().size(), 1u);
    if (std::optional<std::string> hung = dir_.Read("mta/hung")) {
      // Gone, or a zombie its new parent has yet to reap.
      std::string stat = "/proc/" + hung->substr(0, hung->find('\n')) + "/stat";
      std::ifstream in(stat);
      std::string pid, name, state;
      in >> pid >> name >> state;
      EXPECT_TRUE(!in || state == "Z") << stat << " " << state;
    } else {
      EXPECT_EQ(how, "hang");
    }
    ExpectTheNextRunSendsTheRest({"one", "two"});
    std::filesystem::remove(dir_.Path("mta/hung"));
  }
}

// sendmail runs in a process group of its own, which a ^C or a service
// manager's SIGTERM meant for echosend does not reach: such a signal
// stops it as the time limit would, keeps what it took, and then ends
// the run. Each reply is sent once.
TEST_F(EchosendTest, EndingSignalStopsSendmailAndEndsTheRun) {
  const std::string a = Reply(" dk5xy", "a", "one\r\n");
  const std::string b = Reply(" dk5xz", "b", "two\r\n");
  const std::string c = Reply(" dk5xw", "c", "three\r\n");
  const struct {
    std::string how, line;
    std::size_t sent;
  } cases[] = {
      {"term-caller",
       dir_.Path("mta/sendmail") +
           " was killed by signal 15 on the reply to dk5xz",
       1},
      {"taken-term-caller", "stopped by signal 15", 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.how);
    ForgetSent();
    Queue(a + b + c);
    Plan("0\n" + k.how + "\n");
    RunResult r = RunProgram(ECHOSEND_PATH, dir_.path(),
                             {{"MAILDOMAIN", "station.example"},
                              {"SENDMAIL", dir_.Path("mta/sendmail")}},
                             {}, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "echosend: ECHO.IN: " + k.line +
                         "; unsent mail kept in .echo.in.work; the next run "
                         "goes on with it\n");
    EXPECT_EQ(Sent().size(), k.sent);
    ExpectTheNextRunSendsTheRest({"one", "two", "three"});
  }
}

// Killed between sendmail's 0 and the record, a run leaves the one double
// that a hand-off allows: the next run sends that reply again, with the
// same Message-ID, and every other once. So does a sendmail killed once it
// took the mail.
TEST_F(EchosendTest, KilledAfterTheHandOffSendsThatReplyAgain) {
  const std::string a = Reply(" dk5xy", "a", "one\r\n");
  const std::string b = Reply(" dk5xz", "b", "two\r\n");
  const std::string c = Reply(" dk5xw", "c", "three\r\n");
  for (std::string how : {"kill-caller", "queued-kill"}) {
    SCOPED_TRACE(how);
    ForgetSent();
    Queue(a + b + c);
    Plan("0\n" + how + "\n");
    RunResult r = Run();
    EXPECT_EQ(r.status, how == "kill-caller" ? 128 + 9 : 3);
    r = Run();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[1].find("\ntwo\n"), std::string::npos);
    EXPECT_EQ(Undated(sent[1]), Undated(sent[2]));
    EXPECT_NE(sent[3].find("\nthree\n"), std::string::npos);
    EXPECT_EQ(Station(), std::vector<std::string>{});
  }
}

TEST_F(EchosendTest, SendmailThatCannotRunKeepsTheQueue) {
  const std::string queue = Reply(" dk5xy", "a", "one\r\n");
  Queue(queue);
  RunResult r = Run({{"SENDMAIL", dir_.Path("mta/none")}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "echosend: ECHO.IN: cannot run " + dir_.Path("mta/none") +
                       ": No such file or directory; unsent mail kept in the "
                       "file\n");
  EXPECT_EQ(dir_.Read("ECHO.IN"), queue);
}

// What others may plant in the station directory is not followed: a link
// at the mail's name costs the run a line, and the reply waits.
TEST_F(EchosendTest, PlantedLinkAtTheMailsNameIsRefused) {
  const std::string queue = Reply(" dk5xy", "a", "one\r\n");
  Queue(queue);
  dir_.Write("elsewhere", "not ours");
  ASSERT_EQ(symlink(dir_.Path("elsewhere").c_str(),
                    dir_.Path(".echo.in.mail").c_str()),
            0);
  RunResult r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "echosend: ECHO.IN: cannot write .echo.in.mail: a symbolic link, "
            "which is not followed; unsent mail kept in the file\n");
  EXPECT_EQ(dir_.Read("ECHO.IN"), queue);
  EXPECT_EQ(dir_.Read("elsewhere"), "not ours");
  EXPECT_EQ(Sent().size(), 0u);
}

TEST_F(EchosendTest, HelpAndVersionTouchNothing) {
  const std::string queue = Reply(" dk5xy", "a", "one\r\n");
  Queue(queue);
  RunResult r = RunProgram(ECHOSEND_PATH, dir_.path(), {}, {}, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: echosend")) << r.out;
  r = RunProgram(ECHOSEND_PATH, dir_.path(), {}, {}, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("echosend ")) << r.out;
  EXPECT_EQ(dir_.Read("ECHO.IN"), queue);
  EXPECT_EQ(Sent().size(), 0u);
}

// A reply of any size goes to sendmail in bounded memory: written into its
// mail a chunk at a time, a long line in the reader's pieces. The test
// writes the queue a piece at a time, so that it holds no large buffer
// itself (a forked child's peak counts its parent's pages).
TEST_F(EchosendTest, LargeReplyInBoundedMemory) {
  // The sanitizer's allocator keeps freed memory back (its quarantine,
  // limited here) and adds red zones: its bound is higher.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBoundKb = 2 * 16 * 1024;
  const std::map<std::string, std::optional<std::string>> env = {
      {"ASAN_OPTIONS", "quarantine_size_mb=1"}};
#else
  constexpr long kBoundKb = 16 * 1024;  // 16 MB
  const std::map<std::string, std::optional<std::string>> env = {};
#endif
  constexpr std::size_t kLarge = 64u * 1024 * 1024;
  {
    std::ofstream f(dir_.Path("ECHO.IN"), std::ios::binary);
    f << "To:  dk5xy\r\nSubject: big\r\n\r\n";
    std::string piece;
    while (piece.size() < 1024 * 1024) piece += "a line of a large reply\r\n";
    for (std::size_t n = 0; n < kLarge / 2; n += piece.size()) f << piece;
    // And a line of half of it.
    std::string run(1024 * 1024, 'x');
    for (std::size_t n = 0; n < kLarge / 2; n += run.size()) f << run;
    f << "\r\n/EX\r\n";
  }
  RunResult r = Run(env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.max_rss_kb, kBoundKb) << "peak memory " << r.max_rss_kb << " KB";
  std::vector<std::string> names = dir_.List("mta/sent");
  ASSERT_EQ(names.size(), 1u);
  std::error_code ec;
  auto size = std::filesystem::file_size(dir_.Path("mta/sent/" + names[0]), ec);
  // Less the CR of each line end.
  EXPECT_GT(size, kLarge - kLarge / 16);
  EXPECT_LT(size, kLarge + 4096);
}

}  // namespace
