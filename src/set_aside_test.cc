#include "set_aside.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim_disk.h"

namespace dos {
namespace {

TEST(SetAsideTest, NameHasTheExtensionBad) {
  const struct {
    std::string input, aside;
  } cases[] = {
      {"ECHO.OUT", "ECHO.BAD"},
      {"a.out", "a.BAD"},
      {"A", "A.BAD"},
      {"A.B.C", "A.B.BAD"},
      {"SUB.D\\A", "SUB.D\\A.BAD"},
      {"SUB\\A.OUT", "SUB\\A.BAD"},
      {"C:A.OUT", "C:A.BAD"},
      {"C:.X", "C:.X.BAD"},
  };
  for (const auto& c : cases) EXPECT_EQ(AsideName(c.input), c.aside);
}

TEST(SetAsideTest, MessageIsClosedByAnEndLine) {
  const struct {
    std::string bytes, closed;
  } cases[] = {
      {"a\r\n/EX\r\n", "a\r\n/EX\r\n"},  // as it stands
      {"a\n/ex\n", "a\n/ex\n"},
      {"a\r\n/Ex", "a\r\n/Ex\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n/EX\r\n"},
      {"a\r\nb", "a\r\nb\r\n/EX\r\n"},
      {"a\r\n/EX \r\n", "a\r\n/EX \r\n/EX\r\n"},        // no end line
      {"a\r\n/E\x1aX\r\n", "a\r\n/E\x1aX\r\n/EX\r\n"},  // a stray Ctrl-Z
      {"\r\n", "\r\n/EX\r\n"},
      {"", "\r\n/EX\r\n"},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    CloseMessage(bytes);
    EXPECT_EQ(bytes, c.closed) << c.bytes;
  }
}

TEST(SetAsideTest, KeyIsReadBackOnlyAsWritten) {
  std::string key = AsideKey("rebound", 5000, 17, "too long\n\r");
  std::uint64_t end = 0;
  std::size_t told = 0;
  std::string reason;
  EXPECT_TRUE(ParseAsideKey("rebound", key, end, told, reason));
  EXPECT_EQ(end, 5000u);
  EXPECT_EQ(told, 17u);
  EXPECT_EQ(reason, "too long\n\r");
  const std::string others[] = {
      "rebound\nMYCALL X",
      AsideKey("bbspost", 5000, 17, "too long"),
      "rebound\nset aside up to 5000, told from 17",
      "rebound\nset aside up to 5000, told from 17 \nwhy",
      "rebound\nset aside up to 05000, told from 17\nwhy",
      "rebound\nset aside up to , told from 17\nwhy",
  };
  for (const std::string& other : others) {
    EXPECT_FALSE(ParseAsideKey("rebound", other, end, told, reason)) << other;
  }
}

// In front of the header lines, behind the empty lines that separated the
// message from the one before; behind an end line that the message begins
// with, which in front of it would end a message of the reason alone.
TEST(SetAsideTest, ReasonStandsInAHeaderLine) {
  const struct {
    std::string bytes, with;
  } cases[] = {
      {"To: a\r\n/EX\r\n", "X-Set-Aside: why\r\nTo: a\r\n/EX\r\n"},
      {"\r\n\n\r\nTo: a\r\n/EX\r\n",
       "\r\n\n\r\nX-Set-Aside: why\r\nTo: a\r\n/EX\r\n"},
      {"\rTo: a\r\n/EX\r\n", "X-Set-Aside: why\r\n\rTo: a\r\n/EX\r\n"},
      {"\r\n", "\r\nX-Set-Aside: why\r\n"},
      {"/ex\r\n/EX\r\n", "/ex\r\nX-Set-Aside: why\r\n/EX\r\n"},
      {"/ex\r\n", "/ex\r\nX-Set-Aside: why\r\n/EX\r\n"},  // all of it
      // A stray Ctrl-Z makes it a body line: no end line to stand behind.
      {"/E\x1aX\n/EX\n", "X-Set-Aside: why\r\n/E\x1aX\n/EX\n"},
      {"\r\n/EX\r\n", "\r\nX-Set-Aside: why\r\n/EX\r\n"},
      {"/EX \r\n/EX\r\n", "X-Set-Aside: why\r\n/EX \r\n/EX\r\n"},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    AddReason(bytes, "why");
    EXPECT_EQ(bytes, c.with);
  }
}

TEST(SetAsideTest, ReadsTheMessageOrSaysWhy) {
  SimDisk disk;
  disk.MakeDirs("/d");
  disk.WriteFile("/d/in", "one\r\ntwo\r\n");
  UseDisk(&disk);
  std::string bytes = "X\r\n";
  EXPECT_EQ(ReadAside("/d/in", 5, 10, bytes), 0);
  EXPECT_EQ(bytes, "X\r\ntwo\r\n");
  EXPECT_EQ(ReadAside("/d/in", 5, 11, bytes), EIO);
  EXPECT_EQ(ReadAside("/d/none", 0, 1, bytes), ENOENT);
  UseDisk(nullptr);
}

}  // namespace
}  // namespace dos
