// Counting the messages of a mail exchange file as a program will take
// them, without converting them: for the queue report.
//
// The two programs split a file into messages by one rule each, and the
// count follows it, so that it is the number of messages the next run
// converts or sets aside:
//   - bbspost: a message begins with whatever line follows the end of the
//     one before, never taken for an end line, and runs to the next end
//     line or the end of the text; empty lines behind the last message are
//     no message.
//   - rebound: empty lines before a message are passed over; a message
//     runs from the next line to its end line or the end of the text (an
//     end line alone is a message of no lines).
// A last line "/EX" without line end counts as the end line it will be once
// the file is at rest: nothing here waits to see. Long lines are read in
// pieces and judged on their first, as the programs do, so that memory
// stays bounded whatever the length of a line.
#ifndef MESSAGE_COUNT_H_
#define MESSAGE_COUNT_H_

#include <cstdint>
#include <map>
#include <string>

#include "text_reader.h"

namespace dos {

enum class Split { kPost, kAnswer };

struct Counted {
  std::uint64_t messages = 0;
  bool open_end = false;  // the last one has no end line yet
  // When asked for: the messages by the kind of reason their set-aside
  // line gives (set_aside.h, ReasonKind); "" for one without such a line.
  // Past kMaxReasons kinds the rest count as others, so that a file of
  // reasons all different stays a few lines.
  std::map<std::string, std::uint64_t> reasons;
  std::uint64_t other_reasons = 0;
};

inline constexpr std::size_t kMaxReasons = 16;

// The kind of a reason: the value it quotes (an addressee, a sender) left
// out, so that 'message whose addressee "C100000" the BBS cannot take
// (more than 6 characters)' counts with every other addressee of more
// than 6 characters: all from its first '"' to its last becomes "...".
std::string ReasonKind(std::string_view reason);

// Counts the messages of in from where it stands; with reasons, also
// their reasons. A read error stops the count: in.error() tells.
Counted CountMessages(TextReader& in, Split split, bool reasons = false);

// Counts the entries of an output (spool file or ECHO.IN), each ended by
// an end line with its line end; half is set when bytes that no such line
// closes stand behind the last, the front part of one.
struct Entries {
  std::uint64_t whole = 0;
  bool half = false;
};
Entries CountEntries(TextReader& in);

}  // namespace dos

#endif  // MESSAGE_COUNT_H_
