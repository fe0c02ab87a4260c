// The text of a converted message as it goes into the mail exchange file:
// lines ended CR LF under the text rules of spool entries, in the
// station's charset, held up to the cap and counted beyond it.
//
// Every byte that decoding brings (a quoted-printable =0D=0A or =1A, a
// base64 part, an HTML entity) arrives here as text, so no decoded byte
// can end the message, abort it, or put a NUL or Ctrl-Z into the file:
// the rules of src/output_line.* see them all.
#ifndef TEXT_OUT_H_
#define TEXT_OUT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "output_line.h"
#include "station_charset.h"

namespace mailside {

// text on one line: each run of CR and LF bytes becomes one blank (none
// at the front), so no value of a message can break a line of ours.
std::string OneLine(std::string_view text);

class TextOut {
 public:
  TextOut(std::string_view charset, std::size_t limit);

  // Appends UTF-8 text; an LF ends a line (a CR in front of it goes with
  // it), any other byte is the line's.
  void Add(std::string_view utf8);
  // Ends the line being added, if any bytes of it stand.
  void EndLine();
  // A whole line of our own (attachment notes, forwarded headers), made
  // OneLine first.
  void Line(std::string_view utf8);
  // Ends the text: the last line gets its line end.
  void Finish();

  bool AtLineStart() const { return line_.empty() && !open_; }
  // The text held, whole lines: at most the cap, and the line that
  // crossed it (up to the piece of 64 KiB that crossed it).
  std::string& text() { return text_; }
  // The size of the whole text, as written, held or not.
  std::size_t size() const { return size_; }

 private:
  void AddPiece(std::string_view station, bool last);

  StationCharset station_;
  std::size_t limit_;
  std::string text_;
  std::size_t size_ = 0;
  std::string line_;     // converted bytes of the line not yet added
  std::string written_;  // what the rules made of a piece
  mailfile::LineInPieces pieces_{true};
  bool open_ = false;  // a piece of the line has been added
};

}  // namespace mailside

#endif  // TEXT_OUT_H_
