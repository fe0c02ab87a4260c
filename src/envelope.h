// Who a message that the mail server hands over is for, and whom the BBS
// shows as its sender: from the envelope, never from the header "To:",
// which may name others, a list, or nobody.
#ifndef ENVELOPE_H_
#define ENVELOPE_H_

#include <string>
#include <string_view>

namespace mailside {

// The local part of an address: what stands in front of its last '@'
// (the whole of it when it has none).
std::string_view LocalPart(std::string_view address);

struct Addressee {
  // As the "To:" line carries it: "DK5XY", "DK5XY@DB0XYZ".
  std::string to;
  bool echo = false;  // the echo service's own address
  // Why the BBS cannot take it as addressee; empty when it can.
  std::string fault;
};

// The addressee of a message for the envelope recipient (Postfix's
// ${recipient}): its local part in upper case, a '%' in it the '@' of a
// packet-radio route ("dk5xy%db0xyz@station.example" gives
// "DK5XY@DB0XYZ"), judged by the BBS's own rules. A local part equal, in
// any case, to echo is the echo service.
Addressee AddresseeOf(std::string_view recipient, std::string_view echo);

struct Sender {
  std::string from;  // the "From:" line's value
  std::string note;  // a line at the head of the text, or empty
};

// The sender of an entry written from address (the "From:" address, else
// the envelope sender): the address itself where its local part is an
// amateur call (amateur_call.h; bbspost takes the call from it), else
// gateway, the station's name for
// mail from the Internet, with the full address at the head of the text,
// so that the reader knows who wrote.
Sender SenderOf(std::string_view address, std::string_view gateway);

}  // namespace mailside

#endif  // ENVELOPE_H_
