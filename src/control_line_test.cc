/*
 * Compares the three fields of sample lines with what is expected, an absent field being different
 * from an empty one.
 */
#include "control_line.h"

#include <gtest/gtest.h>

namespace {

TEST(ControlLineTest, FieldsSplitByStrtoksRule) {
  const struct {
    std::string_view line;
    Field infile, mod, mod2;
  } cases[] = {
      {"A.OUT,MYCALL,MAIL.IN", "A.OUT", "MYCALL", "MAIL.IN"},
      {"A.OUT", "A.OUT", {}, {}},
      {"A.OUT,,NAME", "A.OUT", "NAME", {}},
      {",,A.OUT,x,S,T", "A.OUT", "x", "S,T"},
      {" A.OUT , m ,", " A.OUT ", " m ", {}},
      {"A.OUT,m,,S", "A.OUT", "m", ",S"},
      {",,,", {}, {}, {}},
      {"", {}, {}, {}},
  };
  // In "A.OUT,m,,S" the second field takes only the comma that ends it, so the third keeps the
  // next one: ",S".
  for (const auto& c : cases) {
    ControlFields f = SplitControlLine(c.line);
    EXPECT_EQ(f.infile, c.infile) << c.line;
    EXPECT_EQ(f.mod, c.mod) << c.line;
    EXPECT_EQ(f.mod2, c.mod2) << c.line;
  }
}

}  // namespace
