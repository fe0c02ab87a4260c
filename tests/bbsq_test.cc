// The queue report, end to end: bbsq run in scratch stations in each state
// that mail can stand in (inputs waiting, held back, a kept rest, set
// aside, stopped by a killed run, spool files not yet taken up, locks of
// every holder), its lines compared byte for byte and its counts held
// against what the next run of the programs does. Every run of bbsq must
// leave the station as it found it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "mail_check.h"
#include "station.h"

namespace {

namespace fs = std::filesystem;

// A run of bbsq in the station, which it must leave as it was.
RunResult Report(const Station& s) {
  Snapshot before = Take(s);
  RunResult r = RunProgram(BBSQ_PATH, s.dir().Path("bbs"),
                           {{"DOSDRIVE", s.dir().Path("drive")},
                            {"MYCALL", "MYSTN"},
                            {"TZ", "UTC"}});
  EXPECT_TRUE(Take(s) == before) << "bbsq changed the station";
  return r;
}

std::string Message(int i, const std::string& subject = "Subject: s\r\n") {
  return "To: C" + std::to_string(i) + "\r\nFrom: f@x\r\n" + subject +
         "body\r\n/EX\r\n";
}

std::string Messages(int n) {
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes += Message(i);
  return bytes;
}

const std::string kNoSubject = "To: T\r\nFrom: f@x\r\nno subject\r\n/EX\r\n";

// The lines of a station whose control file names A.OUT alone, when
// nothing waits there or in the queue of rebound.
const std::string kEchoIdle = "ECHO.OUT: nothing waiting\n";
const std::string kSpoolIdle =
    "\\pktspool\\mail.in: 0 entries waiting for the BBS\n";
const std::string kEchoInIdle =
    "ECHO.IN: 0 replies waiting for the mail software\n";

std::string Total(int waiting, int aside, int entries, int replies) {
  return "total: " + std::to_string(waiting) +
         (waiting == 1 ? " message" : " messages") + " waiting, " +
         std::to_string(aside) + " set aside, " + std::to_string(entries) +
         (entries == 1 ? " entry" : " entries") + " waiting for the BBS, " +
         std::to_string(replies) + (replies == 1 ? " reply" : " replies") +
         " waiting for the mail software\n";
}

std::size_t EntriesIn(const Station& s, const std::string& path) {
  return mail_check::Split(s.dir().Read(path).value_or("")).whole.size();
}

std::size_t ReasonLines(const Station& s, const std::string& path) {
  std::string bytes = s.dir().Read(path).value_or("");
  std::size_t n = 0;
  for (std::size_t at = 0;
       (at = bytes.find("X-Set-Aside: ", at)) != std::string::npos; ++at) {
    ++n;
  }
  return n;
}

// The count of the line of name: "name: N message(s) waiting...", or 0.
std::size_t Waiting(const std::string& out, const std::string& name) {
  std::size_t at = out.find(name + ": ");
  EXPECT_NE(at, std::string::npos) << name << " has no line";
  std::size_t n = 0;
  char noun[10] = "";
  std::string line = out.substr(at + name.size() + 2);
  if (std::sscanf(line.c_str(), "%zu %9s waiting", &n, noun) != 2 ||
      !line.starts_with(std::to_string(n) + " " + noun + " waiting")) {
    return 0;
  }
  return n;
}

TEST(BbsqTest, StationWithNothingWaiting) {
  Station s;
  s.dir().Write(
      "bbs/BBSPOST.DAT",
      "A.OUT\r\nsub\\b.out,MYCALL,SYSTEM.IN\r\n\r\nA.OUT,x,MAIL.IN\r\n");
  RunResult r = Report(s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "A.OUT: nothing waiting\n"
            "sub\\b.out: nothing waiting\n" +
                kEchoIdle + kSpoolIdle +
                "\\pktspool\\SYSTEM.IN: 0 entries waiting for the BBS\n" +
                kEchoInIdle + Total(0, 0, 0, 0));
}

// Its count is what the next run converts or sets aside, message for
// message, however the file splits into messages.
TEST(BbsqTest, CountAgreesWithTheNextRun) {
  const std::string cases[] = {
      Messages(3),
      "\r\n\r\n" + Message(1) + "\r\n" + Message(2) + "\r\n\r\n",
      Message(1) + "/EX\r\n/EX\r\n" + Message(2),
      "/EX\r\n" + Message(1) + "/ex\r\n",
      Message(1) + kNoSubject + Message(2) + "To: postmaster\r\n" +
          "Subject: s\r\n/EX\r\n",
      Message(1, "Subject: s\r\n /EX\r\n/EX \r\nx/EX\r\n") + Message(2),
      Message(1) + "To: C\r\nSubject: no end line\r\nbody",
      Message(1) + "From: a\r\n" + std::string(200000, 'x') + "\r\n/EX\r\n",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input.substr(0, 60));
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
    s.dir().Write("bbs/A.OUT", input);
    s.dir().Write("bbs/ECHO.OUT", input);
    RunResult r = Report(s);
    std::size_t post = Waiting(r.out, "A.OUT"),
                echo = Waiting(r.out, "ECHO.OUT");
    EXPECT_EQ(r.status, 1);
    s.Run(Program::kBbspost);
    s.Run(Program::kRebound);
    // What the run could not convert waits on.
    r = Report(s);
    EXPECT_EQ(post, EntriesIn(s, "drive/pktspool/mail.in") +
                        ReasonLines(s, "bbs/A.BAD") + Waiting(r.out, "A.OUT"));
    EXPECT_EQ(echo, EntriesIn(s, "bbs/ECHO.IN") +
                        ReasonLines(s, "bbs/ECHO.BAD") +
                        Waiting(r.out, "ECHO.OUT"));
  }
}

// Every file of the input's name counts, in any spelling, as the next run
// takes them all.
TEST(BbsqTest, EverySpellingCounts) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "notices.out\r\n");
  s.dir().Write("bbs/notices.out", Messages(1));
  s.dir().Write("bbs/NOTICES.OUT", Messages(2));
  RunResult r = Report(s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "notices.out: 3 messages waiting\n" + kEchoIdle +
                       kSpoolIdle + kEchoInIdle + Total(3, 0, 0, 0));
  s.Run(Program::kBbspost);
  EXPECT_EQ(EntriesIn(s, "drive/pktspool/mail.in"), 3u);
}

// A last message whose writer is not done with it waits in the work file,
// held back since the run that found it so; a work file converted to its
// end stays while its writer may still write into it, and nothing of it
// waits.
TEST(BbsqTest, HeldBackSince) {
  struct Case {
    std::string tail, part;
    int waiting;
  };
  for (const Case& c :
       {Case{"To: C\r\nSubject: s\r\nstill",
             "1 message held back in .a.out.work since ", 1},
        Case{"", ".a.out.work kept for its writer since ", 0}}) {
    SCOPED_TRACE(c.part);
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
    s.dir().Write("bbs/A.OUT", Messages(2) + c.tail);
    // Without a lease a fresh file is not at rest.
    s.RefuseLeases();
    EXPECT_EQ(s.Run(Program::kBbspost).status, 0);
    struct stat st;
    ASSERT_EQ(::stat(s.dir().Path("bbs/.a.out.record").c_str(), &st), 0);
    char since[32];
    std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S",
                  std::gmtime(&st.st_mtime));
    RunResult r = Report(s);
    EXPECT_EQ(r.status, 1);  // for the entries too
    EXPECT_EQ(r.out,
              "A.OUT: " + c.part + since + "\n" + kEchoIdle +
                  "\\pktspool\\mail.in: 2 entries waiting for the BBS\n" +
                  kEchoInIdle + Total(c.waiting, 0, 2, 0));
  }
}

// A kept rest waits beside new mail, and goes first.
TEST(BbsqTest, KeptRestBesideNewMail) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/.a.out.kept", Messages(2));
  s.dir().Write("bbs/A.OUT", Message(7));
  RunResult r = Report(s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "A.OUT: 1 message waiting, 2 messages in the kept rest "
            ".a.out.kept\n" +
                kEchoIdle + kSpoolIdle + kEchoInIdle + Total(3, 0, 0, 0));
  EXPECT_EQ(s.Run(Program::kBbspost).status, 0);
  EXPECT_EQ(EntriesIn(s, "drive/pktspool/mail.in"), 3u);
}

// Set aside, counted by the reason in front of each message; one set
// aside before reasons were written counts apart.
TEST(BbsqTest, SetAsideByReason) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/A.BAD", kNoSubject);
  s.dir().Write("bbs/A.OUT", Message(1) + kNoSubject + kNoSubject +
                                 "To: postmaster\r\nSubject: s\r\n/EX\r\n" +
                                 "Subject: s\r\nTo: T\r\n/EX\r\n");
  s.dir().Write("bbs/ECHO.OUT", "From: a@b\r\n" + std::string(1024, '\n'));
  EXPECT_EQ(s.Run(Program::kBbspost).status, 3);
  EXPECT_EQ(s.Run(Program::kRebound).status, 4);
  RunResult r = Report(s);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            "A.OUT: 5 messages set aside in A.BAD: 1 with no X-Set-Aside: "
            "line; 1 message whose addressee \"...\" the BBS cannot "
            "take (more than 6 characters); 2 message without Subject: line; "
            "1 message without To: line\n"
            "ECHO.OUT: 1 message set aside in ECHO.BAD: 1 message of more "
            "than 1023 lines\n"
            "\\pktspool\\mail.in: 1 entry waiting for the BBS\n" +
                kEchoInIdle + Total(0, 6, 1, 0));
}

// A run killed in the middle leaves its work file and record, maybe a
// front part of an entry and its lock: bbsq tells each, and the next run
// finishes what it counts.
TEST(BbsqTest, StationLeftByAKilledRun) {
  constexpr int kTotal = 90000;  // calls of at most 6 characters
  for (int delay_us = 2000;; delay_us += 3000) {
    ASSERT_LT(delay_us, 2000000) << "no kill came in the middle of the run";
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
    s.dir().Write("bbs/A.OUT", Messages(kTotal));
    RunResult killed =
        s.Run(Program::kBbspost, {}, std::chrono::microseconds(delay_us));
    if (killed.status != 128 + SIGKILL) continue;
    if (!s.dir().Exists("bbs/.a.out.record") ||
        !s.dir().Exists("bbs/.a.out.work")) {
      continue;
    }
    RunResult r = Report(s);
    EXPECT_EQ(r.status, 3);
    std::size_t left = 0;
    ASSERT_EQ(std::sscanf(
                  r.out.c_str(),
                  "A.OUT: %zu messages stopped with a record in .a.out.work\n",
                  &left),
              1)
        << r.out;
    std::size_t whole = EntriesIn(s, "drive/pktspool/mail.in");
    EXPECT_LE(left, static_cast<std::size_t>(kTotal));
    EXPECT_GE(left + whole, static_cast<std::size_t>(kTotal));
    std::string spool_line = r.out.substr(r.out.find("\\pktspool"));
    EXPECT_TRUE(spool_line.starts_with(
        "\\pktspool\\mail.in: " + std::to_string(whole) + " entr"))
        << spool_line;
    if (s.dir().Exists("drive/pktspool/mail.lck")) {
      EXPECT_NE(spool_line.find("; mail.lck left by bbspost, process "),
                std::string::npos)
          << spool_line;
      EXPECT_NE(spool_line.find(", which has ended (the next run removes it)"),
                std::string::npos)
          << spool_line;
    }
    EXPECT_EQ(s.Run(Program::kBbspost).status, 0);
    r = Report(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "A.OUT: nothing waiting\n" + kEchoIdle +
                         "\\pktspool\\mail.in: " + std::to_string(kTotal) +
                         " entries waiting for the BBS\n" + kEchoInIdle +
                         Total(0, 0, kTotal, 0));
    return;
  }
}

// A run at work on an input holds a lock (flock) on .name.lock: what it
// has claimed is then no trouble, only mail on its way.
TEST(BbsqTest, RunAtWork) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/.a.out.work", Messages(2));
  s.dir().Write("bbs/.a.out.lock", "");
  const std::string claimed =
      "2 messages claimed in .a.out.work by a run that has no record yet\n";
  const std::string rest =
      kEchoIdle + kSpoolIdle + kEchoInIdle + Total(2, 0, 0, 0);
  RunResult r = Report(s);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "A.OUT: " + claimed + rest);
  int fd = ::open(s.dir().Path("bbs/.a.out.lock").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  r = Report(s);
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "A.OUT: at work by a run, process " +
                       std::to_string(::getpid()) + ", " + claimed + rest);
}

// And so it is while bbspost waits for the mail software to close the
// input it has claimed. The run waits for the writer no longer than its
// wait for writers: a look that a busy machine delays past it finds the
// run gone, as the lock file tells afterwards, and is made again.
TEST(BbsqTest, RunOfBbspostAtWork) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
    s.dir().Write("bbs/A.OUT", Messages(2));
    // Not left open in the run, which would wait for itself.
    int writer = ::open(s.dir().Path("bbs/A.OUT").c_str(),
                        O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::thread run([&s] { s.Run(Program::kBbspost); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!s.dir().Exists("bbs/.a.out.work") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool claimed = s.dir().Exists("bbs/.a.out.work");
    RunResult r = RunProgram(BBSQ_PATH, s.dir().Path("bbs"),
                             {{"DOSDRIVE", s.dir().Path("drive")}});
    const bool at_work = claimed && s.dir().Exists("bbs/.a.out.lock");
    ::close(writer);
    run.join();
    if (!at_work) continue;
    // The run waits for the writer to close the input, which it holds
    // open until bbsq has looked: a run that did not wait never is at
    // work here.
    EXPECT_NE(r.out.find(".a.out.work"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.starts_with("A.OUT: at work by a run, process "))
        << r.out;
    return;
  }
  FAIL() << "bbsq never looked while the run was at work";
}

// The lock in front of a spool file, by its holder.
TEST(BbsqTest, LockByItsHolder) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const struct {
    std::string content;
    int age_s;
    std::string said;
    int status;
  } cases[] = {
      {std::to_string(::getpid()) + "\n", 0,
       "; mail.lck held by bbspost, process " + std::to_string(::getpid()) +
           ", at work",
       1},
      {std::to_string(gone) + "\n", 0,
       "; mail.lck left by bbspost, process " + std::to_string(gone) +
           ", which has ended (the next run removes it)",
       3},
      {"", 5, "; mail.lck held by the BBS or another program for 5 s", 1},
      {"", 75,
       "; mail.lck held by the BBS or another program for 75 s, longer than "
       "bbspost waits",
       3},
      {"", 400,
       "; mail.lck held by the BBS or another program for 400 s, longer than "
       "the BBS waits (the next run removes it)",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
    s.dir().Write("drive/pktspool/mail.in", "SP C < F\r\ns\r\n/EX\r\nSP C < ");
    s.dir().Write("drive/pktspool/mail.lck", c.content);
    auto when =
        fs::file_time_type::clock::now() - std::chrono::seconds(c.age_s);
    fs::last_write_time(s.dir().Path("drive/pktspool/mail.lck"), when);
    RunResult r = Report(s);
    EXPECT_EQ(r.status, std::max(c.status, 3));  // the front part too
    EXPECT_EQ(r.out, "A.OUT: nothing waiting\n" + kEchoIdle +
                         "\\pktspool\\mail.in: 1 entry waiting for the BBS, "
                         "and the front part of one that a killed run left" +
                         c.said + "\n" + kEchoInIdle + Total(0, 0, 1, 0));
    s.dir().Write("drive/pktspool/mail.in", "SP C < F\r\ns\r\n/EX\r\n");
    fs::last_write_time(s.dir().Path("drive/pktspool/mail.lck"), when);
    EXPECT_EQ(Report(s).status, c.status);
  }
}

// Without a control file the rest is still told; status 2, as the
// programs give.
TEST(BbsqTest, NoControlFile) {
  Station s;
  s.dir().Write("bbs/ECHO.OUT", Messages(2));
  RunResult r = Report(s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "bbsq: BBSPOST.DAT: cannot read: No such file or directory\n");
  EXPECT_EQ(r.out,
            "ECHO.OUT: 2 messages waiting\n" + kEchoInIdle + Total(2, 0, 0, 0));
}

// A control file that bbspost would not follow, and a spool file name
// that names no file in the spool directory, are told of as bbspost tells
// them.
TEST(BbsqTest, ControlFileNotFollowed) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  ASSERT_EQ(::chmod(s.dir().Path("bbs/BBSPOST.DAT").c_str(), 0664), 0);
  RunResult r = Report(s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "bbsq: BBSPOST.DAT: not trusted: writable by others than its owner "
            "(mode 0664)\n");
  EXPECT_EQ(r.out, kEchoIdle + kEchoInIdle + Total(0, 0, 0, 0));
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x,..\\MAIL.IN\r\n");
  ASSERT_EQ(::chmod(s.dir().Path("bbs/BBSPOST.DAT").c_str(), 0644), 0);
  s.dir().Write("bbs/A.OUT", Messages(1));
  r = Report(s);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbsq: A.OUT: spool file name \"..\\MAIL.IN\" is no name of a file "
            "in \\pktspool\\\n");
  EXPECT_EQ(r.out, "A.OUT: 1 message waiting\n" + kEchoIdle + kEchoInIdle +
                       Total(1, 0, 0, 0));
}

// What others put in the station's place is looked at, never waited on or
// followed: a FIFO as an input, a link as a work file.
TEST(BbsqTest, HostileFilesAreNotWaitedOnOrFollowed) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  ASSERT_EQ(::mkfifo(s.dir().Path("bbs/A.OUT").c_str(), 0644), 0);
  s.dir().Write("elsewhere", Messages(3));
  fs::create_symlink(s.dir().Path("elsewhere"),
                     s.dir().Path("bbs/.echo.out.work"));
  RunResult r = Report(s);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("bbsq: A.OUT: cannot read A.OUT: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("bbsq: ECHO.OUT: cannot read .echo.out.work: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out,
            "A.OUT: nothing waiting\n"
            "ECHO.OUT: 0 messages claimed in .echo.out.work by a run that has "
            "no record yet\n" +
                kSpoolIdle + kEchoInIdle + Total(0, 0, 0, 0));
}

}  // namespace
