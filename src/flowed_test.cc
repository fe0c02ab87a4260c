/*
 * Runs flowed text through Unflow into a TextOut and compares the joined lines, with the input cut
 * into pieces of various sizes.
 */
#include "flowed.h"

#include <gtest/gtest.h>

#include <string>

namespace mailside {
namespace {

// Unflow is finished first, since it may still hand its last line to out. Every '\r' is dropped,
// so the expected texts need only "\n".
std::string Unflowed(std::string_view text, bool delsp,
                     std::size_t piece = 1000) {
  TextOut out("UTF-8", 1 << 20);
  Unflow unflow(out, delsp);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    unflow.Add(text.substr(at, piece));
  }
  unflow.Finish();
  out.Finish();
  std::string lf;
  for (char c : out.text()) {
    if (c != '\r') lf.push_back(c);
  }
  return lf;
}

TEST(Flowed, JoinsAsRfc3676Says) {
  const struct {
    const char* text;
    bool delsp;
    const char* joined;
  } cases[] = {
      {"a \nb \nc\n", false, "a b c\n"},
      {"a \r\nb\r\n", false, "a b\n"},
      {"a \nb\n", true, "ab\n"},
      // Stuffing goes; a quote depth change ends the paragraph.
      {" From me\n  two blanks\n", false, "From me\n two blanks\n"},
      {"> a \n> b\n>> c \n>> d\n", false, "> a b\n>> c d\n"},
      {"> a \nb\n", false, "> a \nb\n"},
      // The signature separator is hard.
      {"x\n-- \nsig\n", false, "x\n-- \nsig\n"},
      // A soft last line still ends.
      {"a \n", false, "a \n"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Unflowed(c.text, c.delsp), c.joined);
    // Byte by byte, a line's end, stuffing and quote marks arrive in separate Add calls; the
    // result must not change.
    EXPECT_EQ(Unflowed(c.text, c.delsp, 1), c.joined);
  }
}

// Pieces of 4096 bytes matter: Add checks the 64 KiB limit only when a piece ends without a line
// feed. Past it, the line joins neither neighbour, despite the blanks.
TEST(Flowed, LongLineIsWrittenWhole) {
  std::string line(200'000, 'y');
  EXPECT_EQ(Unflowed("a \n" + line + " \nb\n", false, 4096),
            "a \n" + line + " \nb\n");
}

}  // namespace
}  // namespace mailside
