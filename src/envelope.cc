#include "envelope.h"

#include "amateur_call.h"
#include "ascii.h"
#include "send_line.h"

namespace mailside {

namespace {

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A byte that no header line may carry and no call holds.
bool Control(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

std::string_view LocalPart(std::string_view address) {
  std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

Addressee AddresseeOf(std::string_view recipient, std::string_view echo) {
  Addressee a;
  std::string_view local = LocalPart(recipient);
  if (!echo.empty() && EqualsNoCase(local, echo)) {
    a.echo = true;
    a.to = "ECHO";
    return a;
  }
  for (char c : local) {
    if (Control(c)) {
      a.fault = "a control character";
      return a;
    }
    a.to.push_back(c == '%' ? '@' : UpperAscii(c));
  }
  // Judged as the send line will carry it, blanks the BBS skips gone.
  a.to = mailfile::SendLineCall(a.to);
  a.fault = mailfile::AddresseeFault(a.to);
  return a;
}

Sender SenderOf(std::string_view address, std::string_view gateway) {
  Sender s;
  std::string_view local = LocalPart(address);
  if (mailfile::AmateurCallFault(local).empty()) {
    s.from = address;
    return s;
  }
  s.from = gateway;
  s.note = "From: ";
  s.note += address.empty() ? std::string_view("<>") : address;
  return s;
}

}  // namespace mailside
