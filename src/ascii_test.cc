/*
 * Compares FindInSet with the standard find_first_of and find_first_not_of on the same strings,
 * sets and starting points.
 */
#include "ascii.h"

#include <gtest/gtest.h>

namespace {

constexpr std::size_t npos = std::string_view::npos;

TEST(AsciiTest, FindInSetAsFindFirstOfAndNotOf) {
  struct Case {
    std::string_view s, set;
    std::size_t from;
  };
  // An empty set matches no byte, and a start past the end, as 5 in "abc", gives npos both ways.
  for (const Case& c :
       {Case{"dl9zz@host.net", "@.", 0}, Case{"@.@x", "@.", 0},
        Case{"@.@x", "@.", 2}, Case{"", "@.", 0}, Case{"a b\tc", " \t", 0},
        Case{"abc", "", 0}, Case{"abc", "x", 5}}) {
    EXPECT_EQ(FindInSet(c.s, c.set, true, c.from),
              c.s.find_first_of(c.set, c.from))
        << c.s;
    EXPECT_EQ(FindInSet(c.s, c.set, false, c.from),
              c.s.find_first_not_of(c.set, c.from))
        << c.s;
  }
  EXPECT_EQ(FindInSet("abc", "c", true), 2u);
  EXPECT_EQ(FindInSet("ccc", "c", false), npos);
}

}  // namespace
