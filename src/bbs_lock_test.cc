#include "bbs_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim_disk.h"

namespace dos {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLock = "/spool/mail.lck";

TEST(LockNameTest, ExtensionReplacedByLck) {
  const struct {
    std::string path, lock;
  } cases[] = {
      {"/spool/mail.in", "/spool/mail.lck"},
      {"/spool/MAIL.IN", "/spool/MAIL.lck"},  // as the BBS names it
      {"/spool/mail", "/spool/mail.lck"},
      {"/spool.d/mail", "/spool.d/mail.lck"},
      {"/spool/a.b.c", "/spool/a.b.lck"},
      {"/spool/mail.", "/spool/mail.lck"},
      {"/spool/mail.lck", "/spool/mail.lck"},
      {"mail.in", "mail.lck"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LockName(c.path), c.lock) << c.path;
}

class BbsLockTest : public testing::Test {
 protected:
  BbsLockTest() {
    disk_.MakeDirs("/spool");
    UseDisk(&disk_);
  }
  ~BbsLockTest() override { UseDisk(nullptr); }

  std::string Mine() const { return std::to_string(disk_.pid()) + "\n"; }
  std::optional<std::string> Lock() const { return disk_.ReadFile(kLock); }
  // Nothing but the lock, if there is one, stands in the directory.
  bool Tidy() const {
    std::size_t n = disk_.Files().size();
    return n == (Lock() ? 2u : 1u);  // "/spool/", the lock
  }

  SimDisk disk_;
};

// Taken and given back for each batch; the file it is made from stays
// while the object lives.
TEST_F(BbsLockTest, TakenWithOurIdAndRemoved) {
  {
    BbsLock lock(kLock);
    for (int batch = 0; batch < 2; ++batch) {
      EXPECT_EQ(lock.Take(), 0);
      EXPECT_EQ(Lock(), Mine());
      lock.Release();
      EXPECT_FALSE(Lock());
    }
    EXPECT_EQ(disk_.ReadFile("/spool/.mail.lck.new"), Mine());
    EXPECT_EQ(lock.Take(), 0);
  }  // released
  EXPECT_FALSE(Lock());
  EXPECT_TRUE(Tidy());
  EXPECT_EQ(disk_.paused(), 0ms);
}

// Whoever holds it: a lock that is not ours is waited for, and never
// removed; one that a killed run of ours left is taken over at once.
TEST_F(BbsLockTest, WaitsForOthersTakesOverKilledRuns) {
  const int live = 4242;
  disk_.SetAlive(live);
  const struct {
    std::string holds;
    bool ours;
  } cases[] = {
      {"", false},  // the BBS's
      {std::to_string(live) + "\n", false},
      {"junk", false},
      {"0\n", false},
      {"-5\n", false},
      {"07\n", false},
      {"12 34\n", false},
      {"1234", false},
      {"999999\n", true},  // a run that has ended
      {Mine(), true},      // our id, but not our lock: its run has ended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.holds));
    disk_.WriteFile(kLock, c.holds);
    auto paused = disk_.paused();
    {
      BbsLock lock(kLock);
      if (c.ours) {
        EXPECT_EQ(lock.Take(), 0);
        EXPECT_EQ(Lock(), Mine());
        EXPECT_EQ(disk_.paused(), paused);
        lock.Release();
        EXPECT_FALSE(Lock());
      } else {
        EXPECT_EQ(lock.Take(), EWOULDBLOCK);
        EXPECT_TRUE(lock.busy());
        EXPECT_EQ(Lock(), c.holds);
        EXPECT_EQ(disk_.paused() - paused, TheLockPolicy().wait);
      }
    }
    EXPECT_TRUE(Tidy());
  }
}

TEST_F(BbsLockTest, ForeignLockThatGoesAwayIsWaitedFor) {
  disk_.WriteFile(kLock, "");
  int pauses = 0;
  disk_.AtEachPause([&] {
    if (++pauses == 3) disk_.Remove(kLock);
  });
  BbsLock lock(kLock);
  EXPECT_EQ(lock.Take(), 0);
  EXPECT_EQ(Lock(), Mine());
  EXPECT_EQ(disk_.paused(), 3 * TheLockPolicy().poll);
}

TEST_F(BbsLockTest, OnlyOurOwnLockIsReleased) {
  BbsLock lock(kLock);
  ASSERT_EQ(lock.Take(), 0);
  // The BBS removed it after its wait and took its place.
  disk_.Remove(kLock);
  disk_.WriteFile(kLock, "");
  lock.Release();
  EXPECT_EQ(Lock(), "");
}

TEST_F(BbsLockTest, WithoutHardLinksMadeInPlace) {
  disk_.SetNoLinks();
  {
    BbsLock lock(kLock);
    EXPECT_EQ(lock.Take(), 0);
    EXPECT_EQ(Lock(), Mine());
    lock.Release();
    EXPECT_FALSE(Lock());
    disk_.WriteFile(kLock, "999999\n");  // a killed run's: taken over
    EXPECT_EQ(lock.Take(), 0);
    EXPECT_EQ(Lock(), Mine());
  }
  EXPECT_FALSE(Lock());
  EXPECT_TRUE(Tidy());
}

TEST_F(BbsLockTest, ClearStaleLockLeavesOthersLocks) {
  disk_.SetAlive(4242);
  for (std::string holds : {"", "4242\n", "junk"}) {
    disk_.WriteFile(kLock, holds);
    ClearStaleLock(kLock);
    EXPECT_EQ(Lock(), holds);
  }
  disk_.WriteFile(kLock, "999999\n");
  disk_.WriteFile("/spool/.mail.lck.new", "99");  // from a killed take
  ClearStaleLock(kLock);
  EXPECT_FALSE(Lock());
  EXPECT_TRUE(Tidy());
}

// Crashed at every operation of a take, by a kill or a power cut: a lock
// that stands holds an id, so no empty one blocks the BBS; the next run
// clears what is left.
TEST(BbsLockCrashTest, NeverAnEmptyLock) {
  SimDisk start;
  start.MakeDirs("/spool");
  for (int op = 0;; ++op) {
    SimDisk disk(start.state());
    disk.CrashAt(op);
    UseDisk(&disk);
    {
      BbsLock lock(kLock);
      lock.Take();
    }
    UseDisk(nullptr);
    if (!disk.crashed()) break;
    for (const SimDisk::State& s : disk.CrashStates()) {
      SCOPED_TRACE(s.label);
      SimDisk after(s);
      std::optional<std::string> held = after.ReadFile(kLock);
      EXPECT_TRUE(!held || *held == std::to_string(disk.pid()) + "\n");
      UseDisk(&after);
      ClearStaleLock(kLock);
      UseDisk(nullptr);
      EXPECT_EQ(after.Files().size(), 1u);  // "/spool/"
    }
  }
}

}  // namespace
}  // namespace dos
