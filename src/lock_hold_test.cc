#include "lock_hold.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "bbs_lock.h"
#include "sim_disk.h"

namespace dos {
namespace {

constexpr const char* kLock = "/spool/mail.lck";

class LockHoldTest : public testing::Test {
 protected:
  LockHoldTest() {
    disk_.MakeDirs("/spool");
    UseDisk(&disk_);
  }
  ~LockHoldTest() override { UseDisk(nullptr); }

  SimDisk disk_;
};

// A hold: its first batch, then those behind, up to its share; the lock
// that came and went is left for one flush of the directory, unless the
// hold made its file and flushed its name there.
TEST_F(LockHoldTest, FirstBatchThenMoreUpToItsShare) {
  LockHold hold(kLock);
  EXPECT_FALSE(hold.holding());
  ASSERT_EQ(hold.Take(), 0);
  EXPECT_TRUE(disk_.ReadFile(kLock));
  hold.Begin(10, LockHold::Checked{7, 3, AsideTally()});
  EXPECT_TRUE(hold.holding());
  EXPECT_FALSE(hold.more());
  EXPECT_EQ(hold.checked().done, 7u);
  EXPECT_EQ(hold.checked().aside, 3u);
  hold.Add(TheLockPolicy().hold - 10);
  EXPECT_TRUE(hold.more());
  EXPECT_TRUE(hold.full());
  hold.End();
  EXPECT_FALSE(hold.holding());
  hold.Release(/*made=*/true);
  EXPECT_FALSE(disk_.ReadFile(kLock));
  EXPECT_FALSE(hold.unsynced());
  ASSERT_EQ(hold.Take(), 0);
  hold.Begin(1, {});
  EXPECT_FALSE(hold.full());
  hold.End();
  hold.Release(/*made=*/false);
  EXPECT_TRUE(hold.unsynced());
  hold.Synced();
  EXPECT_FALSE(hold.unsynced());
  EXPECT_EQ(hold.refused(), LockHold::Refused::kNone);
}

// A foreign lock that stays for the whole wait refuses the take; a hold
// that ended early keeps its error for the next write, once.
TEST_F(LockHoldTest, RefusedTakeAndAnErrorKeptOnce) {
  disk_.WriteFile(kLock, "");
  LockHold hold(kLock);
  EXPECT_EQ(hold.Take(), EWOULDBLOCK);
  EXPECT_EQ(hold.refused(), LockHold::Refused::kBusy);
  EXPECT_FALSE(hold.holding());
  hold.EndedEarly(EIO);
  EXPECT_EQ(hold.TakeEndedEarly(), EIO);
  EXPECT_EQ(hold.TakeEndedEarly(), 0);
}

}  // namespace
}  // namespace dos
