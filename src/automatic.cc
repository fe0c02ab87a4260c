/*
 * Judges one header line, or a sender's local part, and words the reason when it marks automatic
 * mail. Both checks trim the text, compare it with fixed words and let one helper build the
 * reason; an empty string means no mark. Nothing is kept between calls, so lines can come in any
 * order.
 */
#include "automatic.h"

#include <array>

#include "ascii.h"
#include "mailfile.h"
#include "send_line.h"

namespace mailfile {

namespace {

std::string_view Trimmed(std::string_view s) {
  std::size_t begin = FindInSet(s, " \t", false);
  if (begin == std::string_view::npos) return {};
  // Needs no lower bound: the character at begin is no blank and stops the loop.
  std::size_t end = s.size();
  while (s[end - 1] == ' ' || s[end - 1] == '\t') --end;
  return s.substr(begin, end - begin);
}

// The keyword of a structured value: in front of its parameters (";")
// and comments ("(").
std::string_view Keyword(std::string_view value) {
  return Trimmed(value.substr(0, FindInSet(value, ";(", true)));
}

bool BeginsNoCase(std::string_view s, std::string_view word) {
  return s.size() >= word.size() &&
         EqualsNoCase(s.substr(0, word.size()), word);
}

bool EndsNoCase(std::string_view s, std::string_view word) {
  // Tested first, as the subtraction below would wrap round for a shorter s.
  return s.size() >= word.size() &&
         EqualsNoCase(s.substr(s.size() - word.size()), word);
}

// The reason, with the value as it stands, quoted.
std::string Marked(std::string_view name, std::string_view value) {
  std::string why = "automatic message (";
  // Caps the quote: 40 bytes stand whole, of 41 the first 40 and "...".
  why.append(name).append(" \"").append(value.substr(0, 40));
  return why.append(value.size() > 40 ? "...\")" : "\")");
}

}  // namespace

std::string AutomaticByHeader(std::string_view line) {
  std::string_view value = ValueStart(line);
  if (IsHeader(line, kAutoSubmitted)) {
    // "no; x=1" counts as "no"; an empty value does not, and marks the message.
    if (EqualsNoCase(Keyword(value), "no")) return {};
    return Marked(kAutoSubmitted, Trimmed(value));
  }
  if (IsHeader(line, kPrecedence)) {
    std::string_view word = Keyword(value);
    for (std::string_view bulk : {"bulk", "junk", "list"}) {
      if (EqualsNoCase(word, bulk)) return Marked(kPrecedence, Trimmed(value));
    }
    return {};
  }
  if (IsHeader(line, kReturnPath)) {
    if (!Trimmed(AngleAddress(value)).empty()) return {};
    return Marked(kReturnPath, Trimmed(value));
  }
  return {};
}

std::string AutomaticBySender(std::string_view sender) {
  std::string_view name = Trimmed(sender);
  static constexpr std::array<std::string_view, 4> kDaemons = {
      "MAILER-DAEMON", "MAILER", "postmaster", "uucp"};
  // An owner or request name matches by its start or end, so "tex-request" is caught; the daemon
  // names must match whole, so "postmaster2" is not.
  bool daemon = name.empty() || BeginsNoCase(name, "owner-") ||
                EndsNoCase(name, "-request") || EndsNoCase(name, "-relay");
  for (std::string_view d : kDaemons) daemon = daemon || EqualsNoCase(name, d);
  return daemon ? Marked("From:", name) : std::string();
}

}  // namespace mailfile
