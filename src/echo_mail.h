// The mail that an echo reply becomes for the mail server: to whom it
// goes, its head, and its lines (RFC 5322, one text/plain part in the
// station's charset, 8bit, LF line ends).
#ifndef ECHO_MAIL_H_
#define ECHO_MAIL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "disk.h"

namespace mailside {

// Why a setting is no domain (letters, digits, '-' and '.', no empty
// label) or no address (a local part of letters, digits and "._+-"
// behind which stand '@' and a domain); empty when it is one.
std::string DomainFault(std::string_view domain);
std::string AddressFault(std::string_view address);

// What a reply's mail is made from, besides its lines.
struct EchoHead {
  std::string to, from;      // the addresses
  std::string_view subject;  // as the reply holds it, in charset
  std::string_view charset;
  std::int64_t date_ns = 0;  // the time of sending, since the epoch
  std::string message_id;    // with its angle brackets
};

// The Message-ID of a reply: from its bytes' hash and its place (the
// work file and where the reply begins in it), at domain, so that a reply
// sent again carries the same one and no other reply does.
std::string EchoMessageId(std::uint64_t hash, const dos::FileId& file,
                          std::uint64_t at, std::string_view domain);

// The head, up to and with the empty line behind it: To:, From:,
// Subject: (its words encoded as RFC 2047 says when they are not plain
// ASCII, long ones folded), Date:, Message-ID:, Auto-Submitted:
// auto-replied and the MIME lines.
std::string EchoMailHead(const EchoHead& h);

// Appends a piece of a reply's line as a mail line holds it: without NUL
// bytes, which no 8bit text holds, and with a CR of its own made a line
// break, as a mail reader would take it; a CR at the end of the line
// (last: no piece follows) goes. The line end is the caller's.
void AddMailLine(std::string& out, std::string_view piece, bool last);

// Whether charset is one the Subject can be encoded from.
bool CharsetKnown(std::string_view charset);

}  // namespace mailside

#endif  // ECHO_MAIL_H_
