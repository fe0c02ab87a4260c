/*
 * Runs CopyRest against real files in a scratch directory, checking the returned errno, the copied
 * bytes and mode, and that no temporary stays behind.
 */
#include "rest_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "scratch_dir.h"

namespace dos {
namespace {

TEST(RestFileTest, CopiesBytesFromOffsetWithMode) {
  ScratchDir dir;
  dir.Write("in",
            "done\r\nrest\r\n\x1a"
            "tail");
  ASSERT_EQ(chmod(dir.Path("in").c_str(), 0640), 0);
  // A leftover longer than the rest: were it overwritten in place, its tail would show in kept.
  // Offset 6 skips "done\r\n".
  dir.Write("tmp", "half a copy of an interrupted run, longer than the rest");
  EXPECT_EQ(CopyRest(dir.Path("in"), 6, dir.Path("tmp"), dir.Path("kept")), 0);
  EXPECT_EQ(dir.Read("kept"),
            "rest\r\n\x1a"
            "tail");
  struct stat st;
  ASSERT_EQ(stat(dir.Path("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"in", "kept"}));
}

TEST(RestFileTest, FailureLeavesNoTemporary) {
  ScratchDir dir;
  EXPECT_EQ(CopyRest(dir.Path("none"), 0, dir.Path("tmp"), dir.Path("kept")),
            ENOENT);
  dir.Write("in", "x\r\n");
  // The source opens here, so the failure comes at the rename, after tmp was filled.
  EXPECT_EQ(CopyRest(dir.Path("in"), 0, dir.Path("tmp"), dir.Path("no/kept")),
            ENOENT);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"in"});
}

}  // namespace
}  // namespace dos
