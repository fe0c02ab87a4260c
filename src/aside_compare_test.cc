#include "aside_compare.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"
#include "set_aside.h"

namespace dos {
namespace {

using Found = AsideCompare::Found;

const std::string kMessage = "To: a@b\r\n\r\nbody\r\n/EX\r\n";
const std::string kFiled = ReasonLine("why") + kMessage;

// What the set-aside file holds behind the record's length tells what goes
// on; the message reads with its reason line in front.
TEST(AsideCompareTest, TellsTheMessageItsFrontOrOthersBytes) {
  const struct {
    std::string behind;
    Found found;
    std::uint64_t front;
  } cases[] = {
      {kFiled, Found::kWhole, 0},
      {kFiled + "To: c", Found::kWhole, 0},
      {"", Found::kFront, 0},
      {kFiled.substr(0, 9), Found::kFront, 9},
      {"note\r\n", Found::kOther, 0},
      {kFiled.substr(0, 9) + "x", Found::kOther, 0},
  };
  ScratchDir dir;
  dir.Write("in", kMessage);
  for (const auto& c : cases) {
    dir.Write("bad", "old\r\n" + c.behind);
    AsideSource source(dir.Path("in"));
    AsideMessage a;
    a.end = kMessage.size();
    a.why.one = "why";
    a.reason_placed = true;  // at the front
    AsideCompare compare;
    ASSERT_EQ(compare.Start(dir.Path("bad"), 5), 0);
    Found found = Found::kOther;
    ASSERT_EQ(compare.Compare(source, a, found), 0);
    EXPECT_EQ(found, c.found) << c.behind;
    EXPECT_EQ(compare.front(), c.front) << c.behind;
    EXPECT_EQ(compare.on(), c.found == Found::kWhole) << c.behind;
    EXPECT_EQ(compare.at(), c.found == Found::kWhole ? 5 + kFiled.size() : 5);
  }
}

}  // namespace
}  // namespace dos
