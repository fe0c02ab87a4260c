// What the BBS can take in a send line and a title, as measured: it drops
// an entry silently whose addressee or sender is no call it can hold, and
// it keeps only the first 60 characters of a title.
#ifndef SEND_LINE_H_
#define SEND_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mailfile {

// The characters of a title that the BBS keeps.
inline constexpr std::size_t kTitleMax = 60;

// The address of a header value: what stands in its angle brackets, as in
// "Hans Muster <dl9zz@mail.example.net>" or "\"Last, First\" <addr>" (the
// last '<' and the first '>' behind it); the value itself when it has no
// such pair.
std::string_view AngleAddress(std::string_view value);

// Why the BBS cannot take to as the addressee of a send line, a call of 1
// to 6 characters (an -SSID among them) without '.', optionally followed
// by '@' and a route of at most 31 characters in parts of 1 to 6
// separated by '.'; empty when it can.
std::string AddresseeFault(std::string_view to);

// Why the BBS cannot take from as the sender of a send line, a call of 1
// to 6 characters in one word; empty when it can.
std::string SenderFault(std::string_view from);

}  // namespace mailfile

#endif  // SEND_LINE_H_
