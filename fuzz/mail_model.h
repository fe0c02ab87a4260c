// The mail exchange format as the fuzz targets' oracles see it.
//
// A small model of its own, written apart from the programs' code on
// purpose: a fault in the programs cannot then hide in the oracle as well.
#ifndef MAIL_MODEL_H_
#define MAIL_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace model {

// A fuzz input: its first bytes choose options, the rest is the file.
struct Input {
  std::uint8_t options[2] = {0, 0};  // 0 where the input is shorter
  std::string_view file;
};
Input TakeOptions(const std::uint8_t* data, std::size_t size,
                  std::size_t count);

struct Line {
  std::string text;    // without its line end
  bool ended;          // an LF closed it
  std::size_t offset;  // where it begins in the file
  bool stray = false;  // a Ctrl-Z was left out of it
};

// The bytes in front of the end-of-file mark: the Ctrl-Z bytes that run
// to the end of the file.
std::string_view Readable(std::string_view bytes);

// The lines of the readable text: an LF ends a line; every other Ctrl-Z
// is left out of its line; then a CR right in front of the LF goes along
// with it. A last line may lack a line end.
std::vector<Line> Lines(std::string_view bytes);

// A message as a set-aside file holds it: the header line
// "X-Set-Aside: reason" in front of its first line that is not a bare line
// end (CR LF or LF), or behind its first line when that is an end line
// (and then an end line behind it, when that line was all).
std::string WithReason(std::string_view message, std::string_view reason);

// text without any of bytes.
std::string Without(std::string_view text, std::string_view bytes);

// The lines as the programs write them, each function giving the text of
// one line as written, with CR LF where a lone CR broke it in two:
// - a body line of a spool entry: no NUL or Ctrl-Z; a lone CR last goes,
//   any other breaks the line; a blank in front of each piece of 79
//   bytes that begins with /EX or /AB in any case;
// - the send and subject lines of an entry: no NUL, Ctrl-Z or CR; the
//   same blanks;
// - a quoted line of a reply: no Ctrl-Z, CRs as in entries, a blank in
//   front of a line that begins with /EX in any case;
// - a sender or subject in a reply's header: no Ctrl-Z or CR.
std::string EntryLine(std::string_view text);
std::string EntryHead(std::string_view text);
std::string ReplyLine(std::string_view text);
std::string ReplyValue(std::string_view text);

// The title as the BBS gets it: text cut to 60 bytes, where valid UTF-8
// at the start of the character that byte 60 falls into.
std::string_view Title(std::string_view text);

// A call as a send line carries it: without NUL, CR and Ctrl-Z, and
// without blanks or tabs at either end or next to an '@'.
std::string CallAsWritten(std::string_view value);

bool SameNoCase(std::string_view a, std::string_view b);
bool IsEnd(std::string_view text);  // "/EX" in any case
// An end line on its own bytes: one that held a Ctrl-Z is none.
bool IsEnd(const Line& line);
bool IsHeader(std::string_view text, std::string_view name);
// Behind the first colon, less one blank or tab right behind it.
std::string_view Value(std::string_view text);

// What an output file holds before a run, and what of it stays once the
// run appends to it: Ctrl-Z bytes at its end go, and so does the front
// part of an entry of the program's own that a killed run left behind the
// last end line; what others wrote stays.
struct Earlier {
  std::string_view before, kept;
};

// Ends the run with a message when ok is false: the fuzzer keeps the input.
void Expect(bool ok, std::string_view what);
void ExpectBytes(std::string_view got, std::string_view want,
                 std::string_view what);

// Splits output that must be made of whole blocks (spool entries,
// replies): CR LF lines, each block ending with its one end line and
// beginning with a line that starts with first. Returns the blocks.
std::vector<std::string_view> Blocks(std::string_view out,
                                     std::string_view first);

// Removes everything inside dir, so that each input starts afresh.
void Clear(const std::string& dir);

// The programs work in the current directory; libFuzzer's own relative
// paths (corpus, artifacts) must not follow them there. Enters dir for the
// lifetime of the object.
class InDir {
 public:
  explicit InDir(const std::string& dir);
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;
  ~InDir();

 private:
  int back_;
};

}  // namespace model

#endif  // MAIL_MODEL_H_
