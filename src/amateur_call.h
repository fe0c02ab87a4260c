// What counts as an amateur call: the one rule for every place that must
// tell a radio user's call from any other name. bbsdeliver shows a
// sender by its call only when it is one (a reply on the BBS reaches it),
// and echosend mails a reply only to one (never to a wrong local user).
//
// What the BBS can hold in a send line is a wider rule (send_line.h): it
// takes "hans" or "SYSOP" too.
#ifndef AMATEUR_CALL_H_
#define AMATEUR_CALL_H_

#include <string_view>

namespace mailfile {

// Why call, as SendLineCall gives it, is no amateur call; empty when it
// is one. A call is what the BBS can hold as sender (one word of 1 to 6
// characters), of letters and digits with a digit and a letter among
// them, as every amateur call has ("dk5xy", "9a1aa"), optionally
// followed by '-' and an SSID of digits ("dk5x-1"). The reasons are
// constant texts.
std::string_view AmateurCallFault(std::string_view call);

}  // namespace mailfile

#endif  // AMATEUR_CALL_H_
