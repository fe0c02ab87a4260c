// Line tests of the mail exchange format shared by bbspost and rebound.
//
// A line is handed over as its text without the line end: the DOS text
// reader has already removed it (see text_reader.h).
#ifndef MAILFILE_H_
#define MAILFILE_H_

#include <string_view>

#include "ascii.h"

namespace mailfile {

// Header names the programs look at, colon included.
inline constexpr std::string_view kTo = "To:";
inline constexpr std::string_view kFrom = "From:";
inline constexpr std::string_view kSubject = "Subject:";
inline constexpr std::string_view kDate = "Date:";
inline constexpr std::string_view kMessageId = "Message-ID:";
inline constexpr std::string_view kMsgType = "X-msgtype:";
inline constexpr std::string_view kCcopy = "X-Ccopy:";
inline constexpr std::string_view kCc = "cc:";
// Why a message stands in a set-aside file: the line in front of it there.
inline constexpr std::string_view kSetAside = "X-Set-Aside:";

// A line that ends a message: "/EX" in any case and nothing else, judged
// on the line's own bytes, so a stray byte in it (Ctrl-Z, NUL, a lone CR)
// makes it a body line. A last line of a file without line end counts
// too, so that its entry is closed.
inline bool IsEndLine(std::string_view line) {
  return line.size() == 3 && EqualsNoCase(line, "/EX");
}

// The same for a line as the text reader hands it out: text without the
// stray Ctrl-Z bytes that stood in it, stray whether there were any.
inline bool IsEndLine(std::string_view text, bool stray) {
  return !stray && IsEndLine(text);
}

// The line begins with name (colon included), in any case. Nothing after
// the colon is checked: "to:x" is a To: line, "Toby: x" is none.
// Inline: every line of every message goes through it, several times.
// Most headers are written as name is: that test comes first, a few word
// compares.
inline bool IsHeader(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  std::string_view front = line.substr(0, name.size());
  return front == name || EqualsNoCase(front, name);
}

// The value of a header line: what follows its first colon, less one blank
// or tab directly behind it. Empty when the line has no colon.
std::string_view ValueStart(std::string_view line);

// The same of a line that IsHeader(line, name) holds for: its first colon
// ends name.
inline std::string_view ValueOf(std::string_view line, std::string_view name) {
  std::string_view value = line.substr(name.size());
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  return value;
}

}  // namespace mailfile

#endif  // MAILFILE_H_
