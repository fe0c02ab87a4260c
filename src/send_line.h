// What the BBS can take in a send line and a title, as measured: it drops
// an entry silently whose addressee or sender is no call it can hold, and
// it keeps only the first 60 bytes of a title.
#ifndef SEND_LINE_H_
#define SEND_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mailfile {

// The bytes of a title that the BBS keeps.
inline constexpr std::size_t kTitleMax = 60;

// The address of a header value: what stands in its angle brackets, as in
// "Hans Muster <dl9zz@mail.example.net>" or "\"Last, First\" <addr>" (the
// last '<' and the first '>' behind it); the value itself when it has no
// such pair.
std::string_view AngleAddress(std::string_view value);

// A call as the send line carries it, so that the rules below judge
// exactly what is written: without the NUL, Ctrl-Z and CR bytes that the
// send line's text rules leave out, and without the blanks and tabs that
// the BBS skips, at either end and around '@' ("DK5XY @ DB0XYZ" gives
// "DK5XY@DB0XYZ"). Blanks inside a word stay.
std::string SendLineCall(std::string_view value);
// The same, appended to out.
void AddSendLineCall(std::string& out, std::string_view value);

// Why the BBS cannot take to, as SendLineCall gives it, as the addressee
// of a send line: a call of 1 to 6 characters (an -SSID among them)
// without '.' or '<', optionally followed by '@' and a route of at most
// 31 characters in parts of 1 to 6 separated by '.'; empty when it can.
// The reasons here are constant texts.
std::string_view AddresseeFault(std::string_view to);

// Why the BBS cannot take from, as SendLineCall gives it, as the sender of
// a send line, a call of 1 to 6 characters in one word; empty when it can.
std::string_view SenderFault(std::string_view from);

// A header value as a send line's addressee or sender: the call as it
// carries it (SendLineCall) and why the BBS cannot take that (the rules
// above, empty when it can). The common value, a call the BBS takes that
// holds none of the bytes that go, is judged in one pass and carried as
// it stands; for the others the call is built in room.
struct SendLineField {
  std::string_view call;
  std::string_view fault;
};
SendLineField SendLineAddressee(std::string_view value, std::string& room);
SendLineField SendLineSender(std::string_view value, std::string& room);

// Why the station's call cannot stand as the sender of a send line and in
// a reply as it stands: the sender's rules, and no control character
// (one would be left out of the send line, or break the line it stands
// in); empty when it can.
std::string_view StationCallFault(std::string_view call);

// Where a title of the given bytes is cut to what the BBS keeps: at
// kTitleMax, or in valid UTF-8 at the start of the character that
// kTitleMax falls into, so no character is broken.
std::size_t TitleCut(std::string_view title);

}  // namespace mailfile

#endif  // SEND_LINE_H_
