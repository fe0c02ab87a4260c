#include "delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bbs_lock.h"
#include "sim_disk.h"

namespace dos {
namespace {

constexpr std::string_view kOld = "SP OLD < x\r\n/EX\r\n";

std::string Entry(int i) {
  return "SP T" + std::to_string(i) + " < f\r\ns\r\n/EX\r\n";
}

class DeliveryTest : public testing::Test {
 protected:
  DeliveryTest() {
    disk_.MakeDirs("/d");
    disk_.WriteFile("/d/out", std::string(kOld));
    UseDisk(&disk_);
  }
  ~DeliveryTest() override { UseDisk(nullptr); }

  // Not Setup(): that name is GoogleTest's guard against a misspelt SetUp().
  DeliverySetup MakeSetup() const {
    DeliverySetup s;
    s.path = "/d/out";
    s.head = "SP ";
    s.record = "/d/rec";
    s.record_tmp = "/d/rec.new";
    // A string moved in, not the literal copied: g++ 12 at -O2 and above
    // takes that copy for one that may overlap (-Wrestrict).
    s.progress.key = std::string("k");
    return s;
  }

  // Commits entries from..to - 1, message i ending at input offset
  // 10 * (i + 1).
  static int CommitEntries(Delivery& d, int from, int to) {
    for (int i = from; i < to; ++i) {
      d.Entry().append(Entry(i));
      if (int err = d.Commit(10 * (i + 1))) return err;
    }
    return 0;
  }

  // Puts them: committed, then flushed.
  static int PutEntries(Delivery& d, int from, int to) {
    if (int err = CommitEntries(d, from, to)) return err;
    return d.Flush();
  }

  // The record a first delivery of n entries left, and the output then.
  Progress Interrupted(int n) {
    Delivery d(MakeSetup());
    EXPECT_EQ(PutEntries(d, 0, n), 0);
    Progress p;
    EXPECT_EQ(ReadProgress("/d/rec", p), 0);
    return p;
  }

  std::string Out() const { return disk_.ReadFile("/d/out").value_or(""); }

  SimDisk disk_;
};

TEST_F(DeliveryTest, RecordsBeforeItWritesAndGathersWholeEntries) {
  Delivery d(MakeSetup());
  d.Entry().append(Entry(0));
  EXPECT_EQ(d.Commit(10), 0);
  d.Entry().append("SP half");
  d.Discard();
  EXPECT_FALSE(disk_.ReadFile("/d/rec"));  // nothing written yet
  EXPECT_EQ(d.Flush(), 0);
  EXPECT_EQ(Out(), std::string(kOld) + Entry(0));
  EXPECT_EQ(d.done(), 10u);
  Progress p;
  ASSERT_EQ(ReadProgress("/d/rec", p), 0);
  EXPECT_EQ(p.length, kOld.size());
  EXPECT_EQ(p.from, 0u);
}

// Resumed, the entries found whole are passed over, the front part of one
// is cut off, and the rest follow: each entry once.
TEST_F(DeliveryTest, ResumeFindsWholeEntriesAndCutsAHalfOne) {
  for (std::size_t half : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
    SCOPED_TRACE(half);
    disk_.WriteFile("/d/out", std::string(kOld));
    Progress p = Interrupted(2);
    disk_.WriteFile("/d/out", Out() + Entry(2).substr(0, half));
    Delivery d(MakeSetup());
    std::string why;
    ASSERT_TRUE(d.Resume(p, why)) << why;
    EXPECT_EQ(PutEntries(d, 0, 4), 0);
    EXPECT_EQ(Out(),
              std::string(kOld) + Entry(0) + Entry(1) + Entry(2) + Entry(3));
    EXPECT_EQ(d.doubt(), "");
  }
}

// A write that fails after a cut leaves the output as the cut left it,
// though the output was opened before the cut (as rebound opens it).
TEST_F(DeliveryTest, FailedWriteAfterACutLeavesTheCut) {
  Progress p = Interrupted(1);
  std::string whole = Out();
  disk_.WriteFile("/d/out", whole + "SP T1 <");
  disk_.SetCapacity(whole.size() + 100);  // the record takes some too
  Delivery d(MakeSetup());
  std::string why;
  ASSERT_TRUE(d.Resume(p, why)) << why;
  ASSERT_EQ(d.Open(), 0);
  d.Entry().append(Entry(0));
  EXPECT_EQ(d.Commit(10), 0);
  d.Entry().append(Entry(1) + std::string(200, 'x'));
  EXPECT_EQ(d.Commit(20), 0);
  EXPECT_EQ(d.Flush(), ENOSPC);
  EXPECT_EQ(Out(), whole);
  EXPECT_EQ(d.done(), 10u);
}

TEST_F(DeliveryTest, ForeignBytesOrAnotherOutputAreNoResume) {
  Progress p = Interrupted(1);
  disk_.WriteFile("/d/out", Out() + "not ours\r\n");
  {
    Delivery d(MakeSetup());
    std::string why;
    ASSERT_TRUE(d.Resume(p, why));
    EXPECT_EQ(PutEntries(d, 0, 2), 0);
    EXPECT_NE(d.doubt(), "");  // entry 1 goes behind them
    EXPECT_TRUE(Out().ends_with("not ours\r\n" + Entry(1)));
  }
  ASSERT_EQ(ReadProgress("/d/rec", p), 0);  // recorded anew from there
  EXPECT_EQ(p.from, 10u);
  UseDisk(nullptr);
  disk_.WriteFile("/d/other", "");
  UseDisk(&disk_);
  ASSERT_EQ(disk_.Rename("/d/other", "/d/out"), 0);  // taken up, made anew
  Delivery d(MakeSetup());
  std::string why;
  EXPECT_FALSE(d.Resume(p, why));
  EXPECT_NE(why, "");
}

// Written for a BBS that takes the output up, under its lock.
class LockedDeliveryTest : public DeliveryTest {
 protected:
  DeliverySetup MakeSetup() const {
    DeliverySetup s = DeliveryTest::MakeSetup();
    s.lock = "/d/out.lck";
    s.handed = "/d/handed";
    return s;
  }

  Progress Note() const {
    Progress p;
    EXPECT_EQ(ReadProgress("/d/handed", p), 0);
    return p;
  }

  // Where the first op that begins with op stands in the log of the disk,
  // from from on.
  std::size_t Find(const std::string& op, std::size_t from = 0) const {
    std::vector<std::string> log = disk_.log();
    auto it = std::find_if(
        log.begin() + static_cast<long>(from), log.end(),
        [&](const std::string& done) { return done.starts_with(op); });
    EXPECT_NE(it, log.end()) << op;
    return static_cast<std::size_t>(it - log.begin());
  }
};

// The record stands before the lock is taken; under the lock the batch is
// opened, written, flushed and closed, and a note says how far the output
// holds the entries; then the lock goes.
TEST_F(LockedDeliveryTest, LockHeldForTheBatchAlone) {
  Delivery d(MakeSetup());
  ASSERT_EQ(PutEntries(d, 0, 3), 0);
  EXPECT_EQ(Out(), std::string(kOld) + Entry(0) + Entry(1) + Entry(2));
  EXPECT_FALSE(disk_.ReadFile("/d/out.lck"));
  Progress p;
  ASSERT_EQ(ReadProgress("/d/rec", p), 0);
  EXPECT_EQ(p.length, kOld.size());
  EXPECT_EQ(p.from, 0u);
  EXPECT_EQ(Note().from, 30u);
  EXPECT_EQ(Note().length, Out().size());
  std::size_t locked = Find("link /d/.out.lck.new -> /d/out.lck");
  std::size_t unlocked = Find("unlink /d/out.lck", locked);
  EXPECT_LT(Find("rename /d/rec.new -> /d/rec"), locked);
  std::vector<std::string> log = disk_.log();
  std::vector<std::string> held(log.begin() + static_cast<long>(locked),
                                log.begin() + static_cast<long>(unlocked));
  for (const std::string& op : held) {
    EXPECT_TRUE(!op.starts_with("sync") || op == "sync /d/out") << op;
  }
  EXPECT_EQ(Find("sync /d/out", locked), Find("write /d/out ", locked) + 1);
}

// Batches that come while the lock is held go behind the first under the
// same take: one link and one removal of the lock, the first batch flushed
// and checked, the others flushed once at the end, before the note.
TEST_F(LockedDeliveryTest, OneTakeHoldsTheBatchesOfAHold) {
  DeliverySetup s = MakeSetup();
  s.batch = 1;  // each entry a batch of its own
  Delivery d(s);
  ASSERT_EQ(PutEntries(d, 0, 3), 0);
  EXPECT_EQ(Out(), std::string(kOld) + Entry(0) + Entry(1) + Entry(2));
  std::vector<std::string> log = disk_.log();
  auto count = [&](const std::string& op) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& done) {
      return done.starts_with(op);
    });
  };
  EXPECT_EQ(count("link /d/.out.lck.new -> /d/out.lck"), 1);
  EXPECT_EQ(count("unlink /d/out.lck"), 1);
  std::size_t locked = Find("link /d/.out.lck.new -> /d/out.lck");
  std::size_t unlocked = Find("unlink /d/out.lck", locked);
  EXPECT_EQ(
      std::count(log.begin() + static_cast<long>(locked),
                 log.begin() + static_cast<long>(unlocked), "sync /d/out"),
      2);
  EXPECT_EQ(Note().from, 30u);
  EXPECT_EQ(Note().length, Out().size());
  EXPECT_FALSE(disk_.ReadFile("/d/out.lck"));
}

// Let go of before a wait, a take ends there: the lock goes, and the
// batches behind take it again.
TEST_F(LockedDeliveryTest, LetGoEndsTheTake) {
  DeliverySetup s = MakeSetup();
  s.batch = 1;
  Delivery d(s);
  ASSERT_EQ(CommitEntries(d, 0, 2), 0);
  EXPECT_TRUE(disk_.ReadFile("/d/out.lck"));
  d.LetGo();
  EXPECT_FALSE(disk_.ReadFile("/d/out.lck"));
  EXPECT_EQ(Note().from, 20u);
  ASSERT_EQ(PutEntries(d, 2, 3), 0);
  EXPECT_EQ(Out(), std::string(kOld) + Entry(0) + Entry(1) + Entry(2));
  std::vector<std::string> log = disk_.log();
  EXPECT_EQ(
      std::count(log.begin(), log.end(), "link /d/.out.lck.new -> /d/out.lck"),
      2);
  EXPECT_EQ(Note().from, 30u);
  d.LetGo();  // with no take on, nothing
  EXPECT_EQ(d.Flush(), 0);
}

// A take that LetGo ended and that failed (its output was taken away):
// the failure stops the batches behind it, which stay unwritten.
TEST_F(LockedDeliveryTest, LetGoThatFailsStopsTheNextBatch) {
  DeliverySetup s = MakeSetup();
  s.batch = 1;
  Delivery d(s);
  ASSERT_EQ(CommitEntries(d, 0, 2), 0);
  disk_.Remove("/d/out");
  d.LetGo();
  EXPECT_FALSE(disk_.ReadFile("/d/out.lck"));
  EXPECT_EQ(CommitEntries(d, 2, 3), EAGAIN);
  EXPECT_EQ(d.done(), 10u);
  EXPECT_FALSE(disk_.ReadFile("/d/out"));
  EXPECT_EQ(d.Flush(), 0);
}

// Someone who broke our lock took the output away after the hold's first
// batch was checked: the batches behind it are not delivered, and go to
// the rest.
TEST_F(LockedDeliveryTest, OutputTakenAwayInAHoldKeepsItsLaterBatches) {
  DeliverySetup s = MakeSetup();
  s.batch = 1;
  int writes = 0;
  disk_.AfterEachOp([&](const std::string& op) {
    if (op.starts_with("write /d/out ") && ++writes == 2) {
      disk_.Remove("/d/out");
    }
  });
  Delivery d(s);
  EXPECT_EQ(PutEntries(d, 0, 3), EAGAIN);
  EXPECT_EQ(d.done(), 10u);
  EXPECT_EQ(Note().from, 10u);
  EXPECT_FALSE(disk_.ReadFile("/d/out.lck"));
}

// A pass of the BBS that had read to the end of the output before the
// write deletes it just after its lock went: the batch goes again, into a
// new output.
TEST_F(LockedDeliveryTest, OutputDeletedByTheBbsGetsTheBatchAgain) {
  bool deleted = false;
  disk_.AfterEachOp([&](const std::string& op) {
    if (op == "write /d/out " + std::to_string(Entry(0).size()) + " bytes" &&
        !deleted) {
      deleted = true;
      disk_.Remove("/d/out");
    }
  });
  Delivery d(MakeSetup());
  ASSERT_EQ(PutEntries(d, 0, 1), 0);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(Out(), Entry(0));
  EXPECT_EQ(d.done(), 10u);
  FileStat st;
  ASSERT_EQ(disk_.LStat("/d/out", st), 0);
  EXPECT_EQ(Note().output, st.id);
  EXPECT_FALSE(disk_.ReadFile("/d/out.lck"));
}

// A lock of someone else that stays for the whole wait: nothing is
// written, and the lock stands.
TEST_F(LockedDeliveryTest, ForeignLockThatStaysStopsTheBatch) {
  disk_.WriteFile("/d/out.lck", "");
  Delivery d(MakeSetup());
  EXPECT_EQ(PutEntries(d, 0, 2), EWOULDBLOCK);
  EXPECT_EQ(d.Failure(EWOULDBLOCK).of, WriteFailure::Of::kLockBusy);
  EXPECT_EQ(d.done(), 0u);
  EXPECT_EQ(Out(), kOld);
  EXPECT_EQ(disk_.ReadFile("/d/out.lck"), "");
  EXPECT_EQ(disk_.paused(), TheLockPolicy().wait);
}

// Killed after a batch, and the BBS took the output up: what the note
// says stood in it was handed over, and the rest goes into a new one
// without a word.
TEST_F(LockedDeliveryTest, ResumedAfterTheOutputWasTakenUp) {
  {
    Delivery d(MakeSetup());
    ASSERT_EQ(PutEntries(d, 0, 2), 0);
  }
  Progress note = Note();
  EXPECT_EQ(note.from, 20u);
  disk_.Remove("/d/out");
  Delivery d(MakeSetup());
  std::string why;
  EXPECT_FALSE(d.Resume(note, why));
  EXPECT_EQ(why, "");
}

// Killed after it wrote a batch into an output it made anew, before its
// note: the output holds its entries from its start.
TEST_F(LockedDeliveryTest, ResumedOnAnOutputMadeAnew) {
  {
    Delivery d(MakeSetup());
    ASSERT_EQ(PutEntries(d, 0, 1), 0);
  }
  Progress note = Note();
  disk_.Remove("/d/out");
  disk_.WriteFile("/d/out", Entry(1));
  Delivery d(MakeSetup());
  std::string why;
  ASSERT_TRUE(d.Resume(note, why)) << why;
  EXPECT_EQ(PutEntries(d, 1, 3), 0);
  EXPECT_EQ(Out(), Entry(1) + Entry(2));
  EXPECT_EQ(d.doubt(), "");
}

}  // namespace
}  // namespace dos
