#include "mime_bounds.h"

#include <gtest/gtest.h>

#include <string>

namespace mailside {
namespace {

// The front kept of text fed in pieces of the given size.
std::string Front(const std::string& text, const MimeBounds& bounds,
                  std::size_t piece = 3) {
  BoundsScan scan(bounds);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    scan.Feed(std::string_view(text).substr(at, piece));
  }
  scan.Finish();
  return scan.cut() ? text.substr(0, scan.end()) : text;
}

TEST(MimeBounds, CutInFrontOfTheLineThatCrossesABound) {
  const MimeBounds small{
      .header_lines = 3, .header_bytes = 40, .boundary_lines = 2};
  const struct {
    std::string text, front;
  } cases[] = {
      // Within the bounds: all of it, body lines of any kind not counted.
      {"A: 1\nB: 2\n\nbody\nno: colon first? yes\n",
       "A: 1\nB: 2\n\nbody\nno: colon first? yes\n"},
      {"A: 1\nB: 2\nC: 3\nD: 4\n", "A: 1\nB: 2\nC: 3\n"},
      // Folded lines count as header lines, lines of content do not.
      {"A: 1\n 2\n 3\n 4\n", "A: 1\n 2\n 3\n"},
      {"A: 1\n\n 2\n 3\n 4\n", "A: 1\n\n 2\n 3\n 4\n"},
      // Bytes: the line that makes them more than 40.
      {"A: 1\nB: " + std::string(40, 'x') + "\nC: 3\n", "A: 1\n"},
      // Boundary lines.
      {"--b\n--b\n--b\n", "--b\n--b\n"},
      // A last line without line end is judged too.
      {"--b\n--b\n--b", "--b\n--b\n"},
      // Not a field: no name, a blank in the name.
      {":x\nA B: y\n:x\n:x\n:x\n", ":x\nA B: y\n:x\n:x\n:x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Front(c.text, small), c.front);
    EXPECT_EQ(Front(c.text, small, c.text.size()), c.front);
  }
}

TEST(MimeBounds, LongContentLinesAreNoStructure) {
  std::string text = "A: 1\n\n" + std::string(10'000'000, 'x') + "\n";
  EXPECT_EQ(Front(text, {}, 65536), text);
}

}  // namespace
}  // namespace mailside
