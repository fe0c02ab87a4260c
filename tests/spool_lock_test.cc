// The BBS's lock of a spool file, end to end: bbspost waits for a lock
// that someone else holds, converts once it goes, leaves the spool file
// alone when it stays, removes it only when it is older than the BBS's
// own wait, and removes at once what a killed run of its own left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "scratch_dir.h"

namespace {

const std::string kMessage =
    "To: CALL1@BBS1\r\nFrom: call2@host2\r\nSubject: Test\r\n\r\nHello\r\n"
    "/EX\r\n";
const std::string kEntry =
    "SP CALL1@BBS1 < call2\r\nTest\r\n\r\nHello\r\n/EX\r\n";
const std::string kLock = "drive/pktspool/mail.lck";

class SpoolLockTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("bbs");
    dir_.MakeDir("drive/pktspool");
    dir_.Write("bbs/BBSPOST.DAT", "A.OUT\r\nB.OUT\r\nC.OUT,x,OTHER.IN\r\n");
    for (const char* name : {"bbs/A.OUT", "bbs/B.OUT", "bbs/C.OUT"}) {
      dir_.Write(name, kMessage);
    }
  }

  // bbspost as installed, or with a wait for a foreign lock of 300 ms.
  RunResult Run(bool short_wait = false) const {
    std::vector<std::string> args;
    if (short_wait) args = {"--lock-wait-ms", "300"};
    return RunProgram(short_wait ? BBSPOST_RIG_PATH : BBSPOST_PATH,
                      dir_.Path("bbs"), {{"DOSDRIVE", dir_.Path("drive")}}, {},
                      args);
  }

  void ExpectAllConverted(const RunResult& r) const {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(dir_.Read("drive/pktspool/mail.in"), kEntry + kEntry);
    EXPECT_EQ(dir_.Read("drive/pktspool/OTHER.IN"), kEntry);
    EXPECT_EQ(dir_.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
  }

  ScratchDir dir_;
};

// The id of a process that has ended.
int EndedProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<int>(pid);
}

TEST_F(SpoolLockTest, ForeignLockThatGoesAwayIsWaitedFor) {
  dir_.Write(kLock, "");  // the BBS's, in a pass
  std::atomic<bool> written_meanwhile = false;
  std::thread bbs([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    written_meanwhile = dir_.Exists("drive/pktspool/mail.in");
    std::remove(dir_.Path(kLock).c_str());
  });
  RunResult r = Run();
  bbs.join();
  EXPECT_FALSE(written_meanwhile);
  ExpectAllConverted(r);
  EXPECT_EQ(dir_.List("drive/pktspool"),
            (std::vector<std::string>{"OTHER.IN", "mail.in"}));
}

// Not ours, or ours but held by a live process: waited for to the end of
// the wait, never removed; the spool file is left alone for the run.
TEST_F(SpoolLockTest, ForeignLockThatStaysLeavesTheMail) {
  for (std::string holds : {std::string(), std::to_string(::getpid()) + "\n",
                            std::string("junk")}) {
    SCOPED_TRACE(holds);
    dir_.Write(kLock, holds);
    RunResult r = Run(/*short_wait=*/true);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "bbspost: A.OUT: spool file \\pktspool\\mail.in locked by the "
              "BBS: mail.lck stayed for 300 ms; unconverted mail kept in the "
              "file\n"
              "bbspost: B.OUT: waits for spool file \\pktspool\\mail.in, "
              "locked by the BBS\n");
    EXPECT_EQ(dir_.Read(kLock), holds);
    EXPECT_EQ(dir_.Read("bbs/A.OUT"), kMessage);
    EXPECT_EQ(dir_.Read("bbs/B.OUT"), kMessage);
    EXPECT_FALSE(dir_.Exists("drive/pktspool/mail.in"));
    EXPECT_EQ(dir_.Read("drive/pktspool/OTHER.IN"), kEntry);
    EXPECT_EQ(dir_.List("drive/pktspool"),
              (std::vector<std::string>{"OTHER.IN", "mail.lck"}));
    std::remove(dir_.Path("drive/pktspool/OTHER.IN").c_str());
    dir_.Write("bbs/C.OUT", kMessage);
  }
  std::remove(dir_.Path(kLock).c_str());
  ExpectAllConverted(Run(/*short_wait=*/true));
}

// A foreign lock older than the BBS's own wait of 300 s was left by a BBS
// stopped in a pass: it goes with a line, as the BBS itself would remove
// it. One a second younger is waited for.
TEST_F(SpoolLockTest, ForeignLockOlderThanTheBbsWaitIsRemoved) {
  auto age = [&](int seconds) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Path(kLock).c_str(), t, 0), 0);
  };
  dir_.Write(kLock, "");
  age(290);
  EXPECT_EQ(Run(/*short_wait=*/true).status, 3);
  EXPECT_EQ(dir_.Read(kLock), "");
  EXPECT_FALSE(dir_.Exists("drive/pktspool/mail.in"));
  age(301);
  RunResult r = Run(/*short_wait=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err,
            "bbspost: A.OUT: removed the lock \\pktspool\\mail.lck of spool "
            "file \\pktspool\\mail.in, older than 300 s, as the BBS does\n");
  EXPECT_EQ(dir_.Read("drive/pktspool/mail.in"), kEntry + kEntry);
  EXPECT_EQ(dir_.Read("drive/pktspool/OTHER.IN"), kEntry);
  EXPECT_FALSE(dir_.Exists(kLock));
}

// What a killed run left of its lock goes at once: the wait of 300 ms
// would end in a stop.
TEST_F(SpoolLockTest, LockOfAKilledRunGoesAtOnce) {
  std::string killed = std::to_string(EndedProcess()) + "\n";
  dir_.Write(kLock, killed);
  dir_.Write("drive/pktspool/.mail.lck.new", killed);
  ExpectAllConverted(Run(/*short_wait=*/true));
  EXPECT_EQ(dir_.List("drive/pktspool"),
            (std::vector<std::string>{"OTHER.IN", "mail.in"}));
  // Also when there is nothing to convert into its spool file.
  dir_.Write(kLock, killed);
  RunResult r = Run(/*short_wait=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(dir_.Exists(kLock));
}

// The BBS makes its lock beside the file it imports, named after it as
// it is spelt there.
TEST_F(SpoolLockTest, LockIsNamedAfterTheSpoolFile) {
  const struct {
    std::string spool, lock;
  } cases[] = {
      {"MAIL.IN", "MAIL.lck"},
      {"SYSTEM", "SYSTEM.lck"},
      {"a.b.c", "a.b.lck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spool);
    dir_.Write("bbs/BBSPOST.DAT", "A.OUT,x," + c.spool + "\r\n");
    dir_.Write("bbs/A.OUT", kMessage);
    dir_.Write("drive/pktspool/" + c.spool, "");
    dir_.Write("drive/pktspool/" + c.lock, "");
    RunResult r = Run(/*short_wait=*/true);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(dir_.Read("drive/pktspool/" + c.spool), "");
    std::remove(dir_.Path("drive/pktspool/" + c.lock).c_str());
    r = Run(/*short_wait=*/true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir_.Read("drive/pktspool/" + c.spool), kEntry);
    std::remove(dir_.Path("drive/pktspool/" + c.spool).c_str());
  }
  // A spool file that has the name of its own lock would be taken by the
  // BBS for its lock, and deleted after its wait.
  dir_.Write("bbs/BBSPOST.DAT", "A.OUT,x,NOTES.lck\r\n");
  dir_.Write("bbs/A.OUT", kMessage);
  RunResult r = Run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: A.OUT: spool file \\pktspool\\NOTES.lck has the name of "
            "its lock\n");
  EXPECT_EQ(dir_.Read("bbs/A.OUT"), kMessage);
  EXPECT_EQ(dir_.List("drive/pktspool"), std::vector<std::string>{});
}

}  // namespace
