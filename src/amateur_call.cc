/*
 * Judges a name rule by rule and returns the text of the first rule it breaks, or an empty view
 * when it keeps them all.
 */
#include "amateur_call.h"

#include <algorithm>

#include "send_line.h"

namespace mailfile {

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool Has(std::string_view s, bool (*is)(char)) {
  return std::any_of(s.begin(), s.end(), is);
}

}  // namespace

std::string_view AmateurCallFault(std::string_view call) {
  if (std::string_view why = SenderFault(call); !why.empty()) return why;
  // Asked before the characters are looked at, so "(null)" is told as lacking a digit, not for its
  // brackets.
  if (!Has(call, Digit)) return "no digit";
  for (char c : call) {
    if (!Digit(c) && !Letter(c) && c != '-') {
      return "a character other than a letter, a digit or '-'";
    }
  }
  if (call.front() == '-') return "a '-' in front";
  std::size_t dash = call.find('-');
  std::string_view base = call.substr(0, dash);
  if (dash != std::string_view::npos) {
    std::string_view ssid = call.substr(dash + 1);
    if (ssid.empty()) return "no SSID behind the '-'";
    if (!std::all_of(ssid.begin(), ssid.end(), Digit)) {
      return "an SSID other than digits";
    }
  }
  // The digit found above may stand in the SSID alone: "ab-12" gets this far, and its base "ab"
  // has none.
  if (!Has(base, Digit)) return "no digit";
  if (!Has(base, Letter)) return "no letter";
  return {};
}

}  // namespace mailfile
