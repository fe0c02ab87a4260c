// What a line of a message becomes in an output whose reader takes some
// lines for structure: the spool entries a BBS imports, and the replies
// that the mail software takes up from ECHO.IN.
//
// A sender controls every byte of a message's body, so no line of it may
// read as the end of an entry, its abort, a line break or the end of the
// text to that reader. Every other byte survives. Each function appends
// the text of what it writes to out without a line end of its own: lines
// it breaks in two are joined by CR LF, and the caller ends the last.
//
// The common line holds none of these bytes and is copied as it stands,
// after one cheap test (the *Plain functions). Their no_controls says that
// the line is known to hold no NUL, CR or Ctrl-Z, as the text reader
// tells of most lines (dos::Line::plain): then only its pieces are looked
// at.
#ifndef OUTPUT_LINE_H_
#define OUTPUT_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mailfile {

// The BBS reads lines in pieces of 79 bytes, each tested as if it began a
// line.
inline constexpr std::size_t kBbsPiece = 79;

// Spool entries.
//
// A body line goes without NUL and Ctrl-Z bytes. A lone CR right before
// its line end goes too (CR CR LF is a doubled line end); any other lone
// CR breaks the line there, as mail software that ends lines at CR reads
// it. Each resulting line gets a blank in front of every 79-byte piece
// (counted on the line as written) that begins with /EX or /AB in any
// case, so the entry's end line stays its only end.
//
// The test is inline, as every line goes through it: most lines are
// short and known to hold no such byte. The *Looked functions are its
// part for the others.
bool EntryLineLooked(std::string_view line, bool no_controls);
inline bool EntryLinePlain(std::string_view line, bool no_controls = false) {
  if (no_controls && line.size() <= kBbsPiece) {
    return line.empty() || line.front() != '/';
  }
  return EntryLineLooked(line, no_controls);
}
void AddEntryLine(std::string& out, std::string_view line);

// The send line and the title line: the BBS deletes the CRs in them and a
// line break would change the entry's structure, so NUL, Ctrl-Z and every
// CR go; the pieces get the same blank as body lines. no_controls as
// above.
void AddEntryHead(std::string& out, std::string_view line,
                  bool no_controls = false);

// Replies in ECHO.IN.
//
// A quoted line goes without Ctrl-Z bytes (NUL bytes stay), lone CRs as in
// entries, and with a blank in front of each resulting line that begins
// with /EX in any case: the mail software may test only the first three
// characters.
bool ReplyLineLooked(std::string_view line);
inline bool ReplyLinePlain(std::string_view line, bool no_controls = false) {
  if (!line.empty() && line.front() == '/') return false;
  return no_controls || ReplyLineLooked(line);
}
void AddReplyLine(std::string& out, std::string_view line);

// A body line (entry) or quoted line (reply) too long to be held whole,
// added a piece at a time: the same bytes as the line added whole. The
// pieces of the BBS are counted on the line as written across the pieces
// added, and what the bytes behind a piece decide waits for them.
class LineInPieces {
 public:
  explicit LineInPieces(bool entry) : entry_(entry) {}
  // Adds the next piece of the line; last: the line ends behind it, and
  // the caller adds its line end.
  void Add(std::string& out, std::string_view piece, bool last);

 private:
  bool entry_;
  std::size_t col_ = 0;  // bytes of the line as written so far
  std::string held_;     // bytes that wait for the ones behind them
  std::string text_;     // the piece being added
};

// The sender and subject in a reply's header lines: without Ctrl-Z and
// CR bytes, which would cut or break the header line.
void AddReplyValue(std::string& out, std::string_view value);

}  // namespace mailfile

#endif  // OUTPUT_LINE_H_
