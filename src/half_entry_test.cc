/*
 * Writes files that end as a cut-short append could leave them, runs DropHalfEntry on them and
 * compares the whole content after it. The other cases have nothing to cut: foreign text, a
 * missing file, or a path that cannot be opened.
 */
#include "half_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

const std::string kWhole = "SP a < b\r\ns\r\nbody\r\n/EX\r\n";

// In the straddling case the file has 24 + 3 + 65530 = 65557 bytes, so the first read of 65536
// starts at 21, inside the end line at 18 to 23; the second read, 0 to 26, finds it whole. "/EX"
// at the very start of a file has no line end before it and does not count as an end line.
TEST(HalfEntryTest, CutsWhatAKilledWriteLeftBehindTheLastEntry) {
  const struct {
    std::string bytes, head, after;
  } cases[] = {
      {"", "SP ", ""},
      {kWhole, "SP ", kWhole},
      {kWhole + kWhole, "SP ", kWhole + kWhole},
      {kWhole + "SP c < d\r\ns\r\nbo", "SP ", kWhole},
      {kWhole + "SP", "SP ", kWhole},  // stopped inside the head
      {kWhole + "S", "SP ", kWhole},
      {kWhole + "SP c < d\r\n/EX\r", "SP ", kWhole},
      {"SP c < d\r\ns\r\n", "SP ", ""},  // the first write of the file
      {"To: x\r\nr\r\n/EX\r\nTo: y\r\nha", "To: ", "To: x\r\nr\r\n/EX\r\n"},
      // What others wrote stays.
      {kWhole + "note\r\n", "SP ", kWhole + "note\r\n"},
      {kWhole + "\x1a", "SP ", kWhole + "\x1a"},
      {"note\r\n", "SP ", "note\r\n"},
      {"/EX\r\nSP x", "SP ", "/EX\r\nSP x"},
      {"To: x\r\nr\r\n/EX\r\nSP y", "To: ", "To: x\r\nr\r\n/EX\r\nSP y"},
      // Longer than what is read at a time; the last end line straddles
      // the boundary of two reads.
      {kWhole + "SP " + std::string(65530, 'x'), "SP ", kWhole},
      {kWhole + "SP " + std::string(300000, 'x'), "SP ", kWhole},
      {"SP " + std::string(300000, 'x'), "SP ", ""},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes.substr(0, 40)));
    dir.Write("f", c.bytes);
    EXPECT_EQ(dos::DropHalfEntry(dir.Path("f"), c.head), 0);
    // Compared inside EXPECT_TRUE, so a mismatch does not print up to 300000 bytes.
    EXPECT_TRUE(dir.Read("f") == c.after);
  }
}

TEST(HalfEntryTest, NothingToCut) {
  ScratchDir dir;
  EXPECT_EQ(dos::DropHalfEntry(dir.Path("missing"), "SP "), 0);
  EXPECT_FALSE(dir.Exists("missing"));
  dir.MakeDir("d");
  EXPECT_EQ(dos::DropHalfEntry(dir.Path("d"), "SP "), EISDIR);
  dir.Write("file", "");
  // A regular file stands where a directory is needed; only ENOENT counts as nothing to cut.
  EXPECT_EQ(dos::DropHalfEntry(dir.Path("file/f"), "SP "), ENOTDIR);
}

}  // namespace
