// The pieces of setting a message aside: the file it goes to, the bytes
// it stands there in, and the key of the record of its setting aside.
//
// A message that a converter cannot handle goes whole, in its own bytes,
// into a visible file beside its input, appended and never overwritten.
// The file holds one whole message after another, each closed by an end
// line, so it reads as the input does.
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

// Reads the bytes of the file at path from begin up to end into bytes.
// Returns 0 or an errno (EIO when the file ends before end).
int ReadAside(const std::string& path, std::uint64_t begin, std::uint64_t end,
              std::string& bytes);

// Closes the bytes of a message by an end line, as the set-aside file
// holds them: a message that the end of the text ended gets a line end if
// its last line lacks one, and the line "/EX" unless that last line is an
// end line already.
void CloseMessage(std::string& bytes);

// The key of the progress record of a setting aside by program: the
// message ends at end in the input, and the lines the record tells of
// this message begin at told. It is never the key of a conversion.
std::string AsideKey(std::string_view program, std::uint64_t end,
                     std::size_t told);

// Whether key is such a key of program's; if so, end and told as above.
bool ParseAsideKey(std::string_view program, std::string_view key,
                   std::uint64_t& end, std::size_t& told);

}  // namespace dos

#endif  // SET_ASIDE_H_
