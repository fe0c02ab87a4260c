#include "run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "scratch_dir.h"
#include "sim_disk.h"

namespace dos {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTurn = "/spool/.mail.lck.turn";

class RunLockTest : public testing::Test {
 protected:
  RunLockTest() {
    disk_.MakeDirs("/spool");
    UseDisk(&disk_);
  }
  ~RunLockTest() override { UseDisk(nullptr); }

  SimDisk disk_;
};

// Held by another open for the whole wait: the take fails after it, and
// says so; once given back, the file is removed.
TEST_F(RunLockTest, WaitIsBounded) {
  RunLock first, second;
  ASSERT_EQ(first.Take(kTurn, 0ms), 0);
  EXPECT_EQ(second.Take(kTurn, 0ms), EWOULDBLOCK);
  EXPECT_EQ(disk_.paused(), 0ms);
  EXPECT_EQ(second.Take(kTurn, 250ms), EWOULDBLOCK);
  EXPECT_EQ(disk_.paused(), 250ms);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.Refusal(EWOULDBLOCK),
            ".mail.lck.turn held by another process for 250 ms");
  EXPECT_EQ(second.Refusal(ENOENT), "");
  first.Release();
  EXPECT_FALSE(disk_.ReadFile(kTurn));
  ASSERT_EQ(second.Take(kTurn, 60s), 0);
  EXPECT_FALSE(second.inherited());
}

// Given back during the wait: taken, and taken over from a run that
// ended without giving it back, as its file still stands.
TEST_F(RunLockTest, LockGivenBackInTheWaitIsTaken) {
  int fd = disk_.Open(kTurn, O_RDONLY | O_CREAT, 0600);
  ASSERT_EQ(disk_.Lock(fd, 0ms), 0);
  disk_.AtEachWait([&] { disk_.Close(fd); });
  RunLock lock;
  ASSERT_EQ(lock.Take(kTurn, 60s), 0);
  EXPECT_TRUE(lock.inherited());
  EXPECT_EQ(disk_.paused(), 0ms);
  disk_.AtEachWait(nullptr);
}

// Made by a run as root in the station user's directory: the station
// user's, as its runs must open it too.
TEST_F(RunLockTest, MadeByRootForTheOwnerOfItsDirectory) {
  disk_.SetOwner("/spool", 02770, 8, 9);
  RunLock lock;
  ASSERT_EQ(lock.Take(kTurn, 0ms), 0);
  FileStat st;
  ASSERT_EQ(disk_.LStat(kTurn, st), 0);
  EXPECT_EQ(st.uid, 8u);
  EXPECT_EQ(st.gid, 9u);
  EXPECT_EQ(st.mode, 0600u);
}

TEST(FlockHolderTest, ReadsTheHolderOfTheFile) {
  ScratchDir dir;
  dir.Write("locks",
            "1: POSIX  ADVISORY  WRITE 100 fe:00:42 0 EOF\n"
            "2: FLOCK  ADVISORY  WRITE 4711 fe:00:42 0 EOF\n"
            "2: -> FLOCK  ADVISORY  WRITE 4712 fe:00:42 0 EOF\n"
            "3: FLOCK  ADVISORY  WRITE 815 fe:01:42 0 EOF\n");
  FileId id;
  id.dev = (0xfeull << 32) | 0;
  id.ino = 42;
  EXPECT_EQ(FlockHolder(id, dir.Path("locks")), 4711);
  id.ino = 43;
  EXPECT_EQ(FlockHolder(id, dir.Path("locks")), 0);
  EXPECT_EQ(FlockHolder(id, dir.Path("none")), 0);
}

// A busy machine's locks take several reads; the holder may stand in the
// last.
TEST(FlockHolderTest, ReadsTheFileToItsEnd) {
  ScratchDir dir;
  std::string many;
  for (int i = 1; i <= 3000; ++i) {
    many += std::to_string(i) + ": FLOCK  ADVISORY  WRITE " +
            std::to_string(1000 + i) + " fe:00:" + std::to_string(100 + i) +
            " 0 EOF\n";
  }
  dir.Write("locks", many + "3001: FLOCK  ADVISORY  WRITE 4711 fe:00:42 0 EOF");
  ASSERT_GT(many.size(), 65536u);
  FileId id;
  id.dev = 0xfeull << 32;
  id.ino = 42;
  EXPECT_EQ(FlockHolder(id, dir.Path("locks")), 4711);
  id.ino = 43;
  EXPECT_EQ(FlockHolder(id, dir.Path("locks")), 0);
}

TEST(ShownTest, SecondsOrMilliseconds) {
  EXPECT_EQ(Shown(60s), "60 s");
  EXPECT_EQ(Shown(1500ms), "1500 ms");
}

}  // namespace
}  // namespace dos
