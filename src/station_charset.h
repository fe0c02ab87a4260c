// Text in UTF-8 converted to the station's charset, a piece at a time.
//
// The converter's text is UTF-8 throughout (GMime decodes every part and
// header to it); the station's radio users may read another charset, set
// by the operator. A character the station's charset cannot hold becomes
// '?', as does a byte that is no UTF-8: nothing stops the text.
#ifndef STATION_CHARSET_H_
#define STATION_CHARSET_H_

#include <iconv.h>

#include <string>
#include <string_view>

namespace mailside {

// Whether iconv can convert UTF-8 to charset.
bool CharsetKnown(std::string_view charset);

class StationCharset {
 public:
  // An unknown charset converts nothing (UTF-8 stays): CharsetKnown tells
  // the caller first.
  explicit StationCharset(std::string_view charset);
  ~StationCharset();
  StationCharset(const StationCharset&) = delete;
  StationCharset& operator=(const StationCharset&) = delete;

  // Appends the piece converted to out. A character cut by the piece's end
  // waits for the next piece; last: none follows.
  void Convert(std::string_view piece, std::string& out, bool last);
  // The whole of a short text.
  std::string Whole(std::string_view text);

 private:
  iconv_t cd_;        // (iconv_t)-1 when nothing is converted
  std::string held_;  // the front of a character cut by a piece's end
};

}  // namespace mailside

#endif  // STATION_CHARSET_H_
