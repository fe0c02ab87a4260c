#include "output_compare.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"

namespace {

using Found = dos::OutputCompare::Found;

const std::string kEntry = "SP a < b\r\ns\r\nbody\r\n/EX\r\n";

// What the output holds behind the recorded length tells what goes on.
TEST(OutputCompareTest, TellsTheEntryItsFrontOrOthersBytes) {
  const struct {
    std::string behind;  // the output behind the entries before
    Found found;
    std::size_t front;
  } cases[] = {
      {kEntry, Found::kWhole, 0},
      {kEntry + "SP c", Found::kWhole, 0},  // the next one's front behind
      {"", Found::kFront, 0},
      {kEntry.substr(0, 7), Found::kFront, 7},
      {"note\r\n", Found::kOther, 0},
      {kEntry.substr(0, 7) + "x", Found::kOther, 0},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    dir.Write("out", kEntry + c.behind);
    dos::FileStat st;
    ASSERT_EQ(dos::TheDisk().LStat(dir.Path("out"), st), 0);
    dos::OutputCompare compare;
    ASSERT_EQ(compare.Start(dir.Path("out"), st.id, kEntry.size()), 0);
    EXPECT_TRUE(compare.on());
    EXPECT_EQ(compare.Compare(kEntry), c.found) << c.behind;
    EXPECT_EQ(compare.front(), c.front) << c.behind;
    EXPECT_EQ(compare.at(), kEntry.size());  // it stays where it compared
    compare.Stop();
    EXPECT_FALSE(compare.on());
  }
}

TEST(OutputCompareTest, AFileThatCannotBeOpenedIsNotCompared) {
  ScratchDir dir;
  dos::OutputCompare compare;
  EXPECT_EQ(compare.Start(dir.Path("none"), dos::FileId(), 0), ENOENT);
  EXPECT_FALSE(compare.on());
}

}  // namespace
