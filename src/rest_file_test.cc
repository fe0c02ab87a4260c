#include "rest_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scratch_dir.h"

namespace dos {
namespace {

TEST(RestFileTest, KeepsBytesFromOffsetAndMode) {
  ScratchDir dir;
  dir.Write("in",
            "done\r\nrest\r\n\x1a"
            "tail");
  ASSERT_EQ(chmod(dir.Path("in").c_str(), 0640), 0);
  EXPECT_EQ(KeepRest(dir.Path("in"), 6), 0);
  EXPECT_EQ(dir.Read("in"),
            "rest\r\n\x1a"
            "tail");
  struct stat st;
  ASSERT_EQ(stat(dir.Path("in").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"in"});  // no temporary left
}

// A run killed halfway through a rewrite leaves its temporary file; the
// next rewrite or removal of the same file takes it up.
TEST(RestFileTest, TemporaryOfAKilledRewriteGoes) {
  ScratchDir dir;
  dir.Write("in", "done\r\nrest\r\n");
  dir.Write(".in.rest", "half a copy");
  EXPECT_EQ(KeepRest(dir.Path("in"), 6), 0);
  EXPECT_EQ(dir.Read("in"), "rest\r\n");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"in"});
  dir.Write(".in.rest", "half a copy");
  EXPECT_EQ(RemoveHandled(dir.Path("in")), 0);
  EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

TEST(RestFileTest, RelativePathAndFailures) {
  ScratchDir dir;
  EXPECT_EQ(KeepRest(dir.Path("none"), 0), ENOENT);
  EXPECT_EQ(RemoveHandled(dir.Path("none")), ENOENT);
  dir.Write("in", "x");
  EXPECT_EQ(RemoveHandled(dir.Path("in")), 0);
  EXPECT_FALSE(dir.Exists("in"));
}

}  // namespace
}  // namespace dos
