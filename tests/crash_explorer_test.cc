// The crash explorer's own oracle, on a toy program: a run after a crash
// that says nothing, as a run with nothing left to do says, passes only
// where it set nothing aside itself.
#include "crash_explorer.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "disk.h"

namespace {

// Sets its input's one message aside in A.BAD, says so, and removes the
// input. A faulty one says nothing where an A.BAD stood already, as if
// what stood there were all of it.
int Toy(bool faulty) {
  dos::Disk& d = dos::TheDisk();
  dos::FileStat st;
  if (d.LStat("/bbs/IN", st) != 0) return 0;
  const bool stood = d.LStat("/bbs/A.BAD", st) == 0;
  int fd = d.Open("/bbs/A.BAD", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 2;
  int err = dos::WriteFully(fd, "message\n", 8);
  if (err == 0 && d.Sync(fd) != 0) err = errno;
  d.Close(fd);
  if (err != 0) return 2;
  const bool silent = faulty && stood;
  if (!silent) std::fputs("toy: IN: message set aside in A.BAD\n", stderr);
  if (d.Unlink("/bbs/IN") != 0) return 2;
  return silent ? 0 : 3;
}

dos::SimDisk::State Station() {
  dos::SimDisk disk;
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive");
  disk.WriteFile("/bbs/IN", "message\n");
  return disk.state();
}

TEST(CrashExplorerTest, SilentRecoveryPassesOnlyWhereItSetNothingAside) {
  crash::Explorer sound(Station(), [] { return Toy(false); });
  crash::Figures f = sound.Everywhere(/*nested=*/false);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GT(f.points, 3);

  crash::Explorer faulty(Station(), [] { return Toy(true); });
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter intercept(
        testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &failures);
    f = faulty.Everywhere(/*nested=*/false);
  }
  // A crash that left A.BAD made but not yet written: the next run wrote
  // it and said nothing.
  EXPECT_GT(f.failures, 0);
  ASSERT_GT(failures.size(), 0);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message())
                .find("status 0, not 3"),
            std::string::npos)
      << failures.GetTestPartResult(0).message();
}

}  // namespace
