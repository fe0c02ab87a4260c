/*
 * Checks TextAppender against real files in a scratch directory: each test opens a file, appends
 * whole lines, closes it and compares the bytes left on disk. Covered are the trimming of Ctrl-Z
 * at the end, with and without a known length, the cut back after a failed write, and the errno
 * values Open returns.
 */
#include "text_append.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "scratch_dir.h"

namespace dos {
namespace {

TEST(TextAppendTest, AddLineEndsWithCrLf) {
  std::string out = "x";
  AddLine(out, "a\rb");
  AddLine(out, "");
  EXPECT_EQ(out, "xa\rb\r\n\r\n");
}

TEST(TextAppendTest, CreatesAndAppends) {
  ScratchDir dir;
  TextAppender out;
  ASSERT_EQ(out.Open(dir.Path("f")), 0);
  EXPECT_EQ(out.Append("one\r\n"), 0);
  EXPECT_EQ(out.Append("two\r\n"), 0);
  EXPECT_EQ(out.Close(), 0);
  EXPECT_EQ(dir.Read("f"), "one\r\ntwo\r\n");
}

TEST(TextAppendTest, TrailingCtrlZIsRemovedBeforeAppending) {
  const struct {
    std::string before, after;
  } cases[] = {
      {"a\r\n\x1a", "a\r\nb\r\n"},
      {"a\r\n" + std::string(2000, '\x1a'), "a\r\nb\r\n"},
      {std::string(3, '\x1a'), "b\r\n"},
      {"\x1a"
       "a\r\n",
       "\x1a"
       "a\r\nb\r\n"},  // only the end is trimmed
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.Write("f", c.before);
    TextAppender out;
    ASSERT_EQ(out.Open(dir.Path("f")), 0);
    EXPECT_EQ(out.Append("b\r\n"), 0);
    out.Close();
    EXPECT_EQ(dir.Read("f"), c.after);
  }
}

TEST(TextAppendTest, CtrlZAddedSinceOurLastWriteIsRemoved) {
  ScratchDir dir;
  TextAppender out;
  ASSERT_EQ(out.Open(dir.Path("f")), 0);
  ASSERT_EQ(out.Append("a\r\n"), 0);
  const std::uint64_t end = out.length();
  out.Close();
  // The file is now 4 bytes long while end is 3, so the known length no longer holds and Open has
  // to look for Ctrl-Z again.
  dir.Write("f", "a\r\n\x1a");  // another program closed the file DOS-style
  ASSERT_EQ(out.Open(dir.Path("f"), end), 0);
  ASSERT_EQ(out.Append("b\r\n"), 0);
  out.Close();
  EXPECT_EQ(dir.Read("f"), "a\r\nb\r\n");
}

TEST(TextAppendTest, FailedWriteIsCutBack) {
  ScratchDir dir;
  dir.Write("f", "old\r\n");
  TextAppender out;
  ASSERT_EQ(out.Open(dir.Path("f")), 0);
  // A file size limit makes the write fall short, as a full disk would.
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  // The file holds 5 bytes, so only 3 of the 12 appended fit. Only the soft limit is lowered,
  // which lets an unprivileged process raise it again.
  limit.rlim_cur = 8;
  // By default SIGXFSZ would end the test process; ignored, it leaves write to fail with EFBIG.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  int err = out.Append("0123456789\r\n");
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_NE(err, 0);
  out.Close();
  EXPECT_EQ(dir.Read("f"), "old\r\n");
}

TEST(TextAppendTest, OpenFailsOnDirectory) {
  ScratchDir dir;
  dir.MakeDir("d");
  TextAppender out;
  EXPECT_EQ(out.Open(dir.Path("d")), EISDIR);
  // A missing file is created, but not a missing directory above it.
  EXPECT_EQ(out.Open(dir.Path("none/f")), ENOENT);
}

}  // namespace
}  // namespace dos
