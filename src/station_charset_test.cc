/*
 * Runs each text through one converter whole and through another a byte at a time, expecting the
 * same output both ways, and checks which charset names are accepted.
 */
#include "station_charset.h"

#include <gtest/gtest.h>

#include <string>

namespace mailside {
namespace {

TEST(StationCharset, ConvertsInPiecesAndMarksWhatItCannot) {
  const struct {
    const char* charset;
    std::string utf8, station;
  } cases[] = {
      {"UTF-8",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xff",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xff"},
      {"ISO-8859-1",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xfc\xdf"
       "e"},
      // No such character in Latin-1, and a byte that is no UTF-8.
      {"ISO-8859-1", "\xe2\x82\xac x \xff y", "? x ? y"},
      // A character cut at the end of the text.
      {"ISO-8859-1", "a\xc3", "a?"},
      {"CP437", "\xc3\xa4", "\x84"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset + (" " + c.utf8));
    StationCharset whole(c.charset);
    EXPECT_EQ(whole.Whole(c.utf8), c.station);
    // Single bytes cut every multibyte character: for ISO-8859-1, C3 is held until BC arrives, and
    // the pair comes out as FC.
    StationCharset bytewise(c.charset);
    std::string out;
    for (std::size_t i = 0; i < c.utf8.size(); ++i) {
      bytewise.Convert(c.utf8.substr(i, 1), out, i + 1 == c.utf8.size());
    }
    // The loop sets last on the final byte, so an empty text needs its closing call here.
    if (c.utf8.empty()) bytewise.Convert("", out, true);
    EXPECT_EQ(out, c.station);
  }
}

TEST(StationCharset, KnowsWhatIconvKnows) {
  EXPECT_TRUE(CharsetKnown("UTF-8"));
  EXPECT_TRUE(CharsetKnown("ISO-8859-15"));
  EXPECT_FALSE(CharsetKnown("x-no-such-charset"));
}

}  // namespace
}  // namespace mailside
