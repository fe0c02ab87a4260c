// Mail that an automatic responder must not answer (RFC 3834, and what
// vacation(1) passes over): replies to it would start two responders, or
// a responder and a bouncing address, mailing each other for ever.
#ifndef AUTOMATIC_H_
#define AUTOMATIC_H_

#include <string>
#include <string_view>

namespace mailfile {

// The header line that marks every reply as automatic, so that other
// responders leave it alone.
inline constexpr std::string_view kAutoReplied = "Auto-Submitted: auto-replied";

// Header names that can mark a message as automatic, colon included.
inline constexpr std::string_view kAutoSubmitted = "Auto-Submitted:";
inline constexpr std::string_view kPrecedence = "Precedence:";
inline constexpr std::string_view kReturnPath = "Return-Path:";

// Why a header line marks its message as automatic mail: an
// "Auto-Submitted:" other than "no", a "Precedence:" of "bulk", "junk" or
// "list", an empty "Return-Path:" ("<>"); empty when it does not.
std::string AutomaticByHeader(std::string_view line);

// Why the sender to answer marks the message as automatic mail: an empty
// one (a bounce is sent from "<>"), or a mailer daemon or list address
// ("MAILER-DAEMON", "postmaster", "owner-...", "...-request"); empty
// when it does not. sender is the address's local part, blanks around it
// allowed.
std::string AutomaticBySender(std::string_view sender);

}  // namespace mailfile

#endif  // AUTOMATIC_H_
