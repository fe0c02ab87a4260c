#include "aside_turn.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.h"

namespace dos {
namespace {

// A turn no one holds is taken at once, without letting the BBS's lock
// go, and once taken it stays: a second take is no new wait.
TEST(AsideTurnTest, FreeTurnTakenOnceAndKept) {
  ScratchDir dir;
  dir.Write("MAIL.BAD", "");
  AsideTurn turn(dir.Path("MAIL.BAD"));
  int let_go = 0;
  EXPECT_EQ(turn.Take([&] { ++let_go; }, /*comparing=*/false), 0);
  EXPECT_TRUE(turn.held());
  EXPECT_EQ(turn.Take([&] { ++let_go; }, false), 0);
  EXPECT_EQ(let_go, 0);
  EXPECT_EQ(turn.refusal(), "");
}

}  // namespace
}  // namespace dos
