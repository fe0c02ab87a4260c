// bbspost and a BBS at work on one spool file at the same time: a writer
// appends messages to the mail exchange file, bbspost runs again and again
// (half of its runs killed: at a random moment, or as soon as it is seen to
// hold the BBS's lock) on a disk whose flushes
// take 20 to 100 ms more, as on an SD card, and a model of the BBS imports
// the spool file as the BBS was measured to (see bbs_importer.h). Every
// message must be stored by the BBS once and whole, in order.
//
// Then the same with bbspost taking no lock: the BBS must lose entries,
// or the test could not tell the lock from none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bbs_importer.h"
#include "mail_check.h"
#include "mail_writer.h"
#include "scratch_dir.h"

namespace {

constexpr int kMessages = 400;

struct Figures {
  int runs = 0;
  int killed = 0;
  int killed_locked = 0;  // killed while they held the lock
  int lost = 0;
  int doubled = 0;
  int partial = 0;
  int out_of_order = 0;
};

// How bbspost runs: with its lock or without, on a disk with slow flushes
// or as it is.
struct Setting {
  bool lock = true;
  bool slow = true;
};

RunResult Run(const ScratchDir& dir, Setting how,
              std::optional<std::chrono::microseconds> kill = {},
              const std::function<bool()>& kill_when = {}) {
  std::vector<std::string> args;
  if (how.slow) args = {"--slow-sync", "20", "100"};
  if (!how.lock) args.push_back("--no-lock");
  return RunProgram(BBSPOST_RIG_PATH, dir.Path("bbs"),
                    {{"DOSDRIVE", dir.Path("drive")}, {"MYCALL", "MYSTN"}}, {},
                    args, kill, {}, kill_when);
}

// Whether bbspost holds the BBS's lock: the BBS's own is empty, bbspost's
// holds its process id.
bool HeldByBbspost(const ScratchDir& dir) {
  std::optional<std::string> lock = dir.Read("drive/pktspool/MAIL.lck");
  return lock && !lock->empty();
}

// Runs bbspost until the writer is done, then once more. Half of the runs
// are killed: half of those up to about the time a run takes, the others
// as soon as they are seen to hold the BBS's lock (if they take it).
void RunAlongside(const ScratchDir& dir, Setting how, pid_t writer,
                  unsigned seed, Figures& f) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> quarter(0, 3);
  std::uniform_int_distribution<long> moment(0, how.slow ? 500000 : 20000);
  for (;;) {
    int wstatus = 0;
    if (::waitpid(writer, &wstatus, WNOHANG) == writer) {
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
      break;
    }
    std::optional<std::chrono::microseconds> kill;
    std::function<bool()> at_lock;
    switch (quarter(rng)) {
      case 0:
        kill = std::chrono::microseconds(moment(rng));
        break;
      case 1:
        at_lock = [&dir] { return HeldByBbspost(dir); };
        break;
    }
    RunResult r = Run(dir, how, kill, at_lock);
    ++f.runs;
    if (r.status == 128 + SIGKILL) {
      ++f.killed;
      f.killed_locked += HeldByBbspost(dir);
    }
  }
  RunResult last = Run(dir, how);
  EXPECT_EQ(last.status, 0) << last.err;
  if (how.lock) {
    EXPECT_EQ(last.err, "");
  }
}

// What the BBS stored against what was sent.
void Account(const std::string& stored, Figures& f) {
  mail_check::Entries e = mail_check::Split(stored);
  f.partial += !e.tail.empty();
  std::map<std::string, int, std::less<>> index;  // of each message's entry
  for (int i = 0; i < kMessages; ++i) index[RaceEntry(i)] = i;
  std::vector<int> count(kMessages);
  int last = -1;
  for (std::string_view entry : e.whole) {
    auto it = index.find(entry);
    if (it == index.end()) {
      ++f.partial;
      continue;
    }
    ++count[static_cast<std::size_t>(it->second)];
    f.out_of_order += it->second < last;
    last = it->second;
  }
  for (int n : count) {
    f.lost += n == 0;
    f.doubled += n > 1;
  }
}

struct Outcome {
  Figures f;
  bbs::ImporterFigures bbs;
};

Outcome Race(Setting how, unsigned seed) {
  ScratchDir dir;
  dir.MakeDir("bbs");
  dir.MakeDir("drive/pktspool");
  dir.MakeDir("bbs-store");
  dir.Write("bbs/BBSPOST.DAT", "A.OUT,x,MAIL.IN\r\n");
  bbs::Importer importer(
      {dir.Path("drive/pktspool/MAIL.IN"), dir.Path("drive/pktspool/MAIL.lck"),
       dir.Path("bbs-store/stored"), dir.Path("bbs-store/again"),
       dir.Path("bbs-store/figures"), seed});
  importer.Start();
  // Some seconds of mail: pauses of up to 20 ms.
  pid_t writer = StartMailWriter(dir.Path("bbs/A.OUT"), kMessages,
                                 std::chrono::milliseconds(20), seed);
  Outcome o;
  RunAlongside(dir, how, writer, seed, o.f);
  EXPECT_TRUE(importer.Finish(20 * 1000)) << "the BBS did not finish";
  o.bbs = importer.figures();
  std::string stored = dir.Read("bbs-store/stored").value_or("");
  Account(stored, o.f);
  // What the BBS stored again after a race for its lock that it lost, it
  // had stored before: its own doubling, which each lock taken risks.
  std::string again = dir.Read("bbs-store/again").value_or("");
  for (std::string_view entry : mail_check::Split(again).whole) {
    EXPECT_NE(stored.find(entry), std::string::npos);
  }
  std::printf(
      "%s, %s: %d messages, %d runs (%d killed, %d of them holding the lock); "
      "the BBS stored %ld entries in "
      "%ld passes (%ld again after %ld lost lock races), waited %ld times "
      "for a lock, dropped %ld partial entries, deleted %ld files; %d "
      "messages lost, %d doubled, %d out of order\n",
      how.lock ? "with the lock" : "without the lock",
      how.slow ? "slow flushes" : "the disk as it is", kMessages, o.f.runs,
      o.f.killed, o.f.killed_locked, o.bbs.stored, o.bbs.passes, o.bbs.again,
      o.bbs.lost_races, o.bbs.waits, o.bbs.partial, o.bbs.deletes, o.f.lost,
      o.f.doubled, o.f.out_of_order);
  // Nothing is left beside the input, nor of the lock.
  EXPECT_EQ(dir.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
  EXPECT_EQ(dir.List("drive/pktspool"), std::vector<std::string>{});
  return o;
}

void ExpectEachOnce(const Outcome& o) {
  EXPECT_EQ(o.f.lost, 0);
  EXPECT_EQ(o.f.doubled, 0);
  EXPECT_EQ(o.f.partial, 0);
  EXPECT_EQ(o.f.out_of_order, 0);
  EXPECT_EQ(o.bbs.partial, 0);
  EXPECT_GT(o.f.killed, 0);
  EXPECT_GT(o.f.killed_locked, 0);
}

TEST(BbsRaceTest, WithTheLockEveryMessageIsStoredOnce) {
  ExpectEachOnce(Race({.lock = true, .slow = true}, 20261220u));
}

// Many more runs, and kills, in the same time.
TEST(BbsRaceTest, WithTheLockOnAFastDiskToo) {
  ExpectEachOnce(Race({.lock = true, .slow = false}, 20261221u));
}

TEST(BbsRaceTest, WithoutTheLockTheBbsLosesEntries) {
  Outcome o = Race({.lock = false, .slow = true}, 20261220u);
  EXPECT_GT(o.f.lost, 0);
}

}  // namespace
