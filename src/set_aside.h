// The pieces of setting a message aside: the file it goes to, the bytes
// it stands there in, and the key of the record of its setting aside.
//
// A message that a converter cannot handle goes whole, in its own bytes,
// into a visible file beside its input, appended and never overwritten.
// The file holds one whole message after another, each closed by an end
// line, so it reads as the input does. In front of each stands a header
// line of why it is there ("X-Set-Aside: reason"), behind the empty lines
// that may lead its bytes, which a converter takes for any other header
// line when the file is queued again.
#ifndef SET_ASIDE_H_
#define SET_ASIDE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace dos {

// The DOS name of the set-aside file of the input name: its extension
// replaced by "BAD", or, without one, given it ("ECHO.OUT" -> "ECHO.BAD",
// "A" -> "A.BAD").
std::string AsideName(std::string_view name);

// Appends the bytes of the file at path from begin up to end to bytes.
// Returns 0 or an errno (EIO when the file ends before end).
int ReadAside(const std::string& path, std::uint64_t begin, std::uint64_t end,
              std::string& bytes);

// Closes the bytes of a message by an end line, as the set-aside file
// holds them: a message that the end of the text ended gets a line end if
// its last line lacks one, and the line "/EX" unless that last line is an
// end line already.
void CloseMessage(std::string& bytes);

// The line that stands in front of a message set aside for reason, line
// end included. The reason is a line's text: it holds no line end.
std::string ReasonLine(std::string_view reason);

// Puts the line of reason into the bytes of a message, in front of its
// first line that is not empty (or at its end); behind its first line
// when that is an end line, which the scan for the message began with,
// and then, if that line was all, with an end line behind it.
void AddReason(std::string& bytes, std::string_view reason);

// The key of the progress record of a setting aside by program: the
// message ends at end in the input, the lines the record tells of this
// message begin at told, and it is set aside for reason. It is never the
// key of a conversion.
std::string AsideKey(std::string_view program, std::uint64_t end,
                     std::size_t told, std::string_view reason);

// Whether key is such a key of program's; if so, end, told and reason as
// above.
bool ParseAsideKey(std::string_view program, std::string_view key,
                   std::uint64_t& end, std::size_t& told, std::string& reason);

}  // namespace dos

#endif  // SET_ASIDE_H_
