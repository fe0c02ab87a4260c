// A model of how the BBS takes up a spool file, written from measurements
// of its import alone (what it reads as a send line, a title, a body, an
// end), and never from the code that writes the spool files: the tests
// hold what the programs write against what the BBS would store of it.
//
// The BBS imports one entry per pass: it seeks to the offset it
// remembers, reads one entry up to its end line and remembers where it
// stopped. ReadEntry is one such pass, so a test can drive the model as an
// importer that runs beside a writer; ReadAll and Import take up a whole
// file.
//
// How the BBS reads (measured):
// - It reads a line in pieces of 79 bytes, counting from the line's start,
//   CRs included, and deletes every CR. Each piece is tested as if it
//   began a line; the pieces of a body line are stored as one line.
// - A piece that begins with /EX in any case ends the entry, whatever
//   follows; one that begins with /AB throws the entry away.
// - NUL or Ctrl-Z in a line: the rest of the line and its line end are
//   dropped, and the next line is joined to it untested, so a NUL in the
//   last body line makes the end line part of it.
// - An entry begins at a line that begins with S or s and has a blank in
//   position 2 or 3: after a premature end, lines are skipped up to one.
// - The send line is one piece: at 78 bytes or more its tail is read as
//   the title. The title is one piece too: the BBS keeps 60 characters
//   of it, blanks trimmed, and a longer title line's tail is read as the
//   first body line (so 78 or 79 characters add an empty one).
// - Addressee 1-6 characters, no '.', upper-cased, '@' begins the route;
//   sender 1-6 characters, one word, the BBS's own call when missing.
//   Any other is rejected silently: read up to its end, nothing stored.
// - An entry with no end line before the end of the file is dropped.
//
// Where the measurements are silent the model takes the stricter side and
// says so: a route against the route rules (at most 31 characters, parts
// of at most 6, no trailing '.') and words between addressee and '<' are
// rejected; the pieces of a line joined after a NUL are counted from the
// start of that line; lines skipped after a premature end are tested
// piece by piece.
#ifndef BBS_MODEL_H_
#define BBS_MODEL_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace bbs {

inline constexpr std::string_view kOwnCall = "OWNBBS";

struct Message {
  char type = 0;      // the letter behind the S (P: personal), 0 when none
  std::string to;     // the addressee, in upper case
  std::string route;  // behind '@', as written; empty when none
  std::string from;   // the sender
  std::string title;
  std::vector<std::string> body;
  bool operator==(const Message&) const = default;
};

// The message in a line or a few, its bytes escaped, for the reports of
// tests that compare messages.
std::ostream& operator<<(std::ostream& os, const Message& m);

enum class Outcome {
  kStored,    // the message is stored
  kRejected,  // read up to its end line, nothing stored (see why)
  kAborted,   // thrown away by an /AB piece
  kNoEnd,     // the file ended before its end line: dropped
  kNone,      // no send line up to the end of the file
};

// One pass of the import.
struct Pass {
  Outcome outcome = Outcome::kNone;
  std::uint64_t begin = 0;  // where its send line begins
  std::uint64_t next = 0;   // where the next pass begins
  Message message;          // as read, stored or not (empty for kNone)
  std::string why;          // for kRejected: what the BBS does not take
  // The pass read to the end of the file: the BBS deletes the file.
  bool at_end = false;
};

// Reads the entry at or behind offset in file.
Pass ReadEntry(std::string_view file, std::uint64_t offset,
               std::string_view own_call = kOwnCall);

// The passes over the whole file, up to the one that reads to its end.
std::vector<Pass> ReadAll(std::string_view file,
                          std::string_view own_call = kOwnCall);

// The messages the BBS stores of file.
std::vector<Message> Import(std::string_view file,
                            std::string_view own_call = kOwnCall);

}  // namespace bbs

#endif  // BBS_MODEL_H_
