// Fuzzes the mail side's converter: whatever an Internet message holds, the
// exchange message made of it is sound (tests/exchange_check.h): lines
// ended CR LF, no NUL, Ctrl-Z or lone CR, no end or abort line but the
// last line, the five head lines unbroken; and the text held is the text
// counted, up to the cap.
//
// Input: one option byte, then the message:
//   bit 0 the station's charset ISO-8859-1 instead of UTF-8
//   bit 1 a cap of 64 bytes instead of the default
//   bit 2 the values that the agent gives hold a line break and an end
//         line, which must not break their lines either
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange_check.h"
#include "mail_model.h"
#include "mail_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const model::Input in = model::TakeOptions(data, size, 1);
  const std::uint8_t opt = in.options[0];
  mailside::TextOptions options;
  if (opt & 1) options.charset = "ISO-8859-1";
  if (opt & 2) options.limit = 64;
  mailside::MailText text = mailside::ReadMailBytes(in.file, options);
  model::Expect(text.text_size >= text.text.size(), "more held than counted");
  model::Expect(text.TooLarge() || text.text_size == text.text.size(),
                "text within the cap not held whole");
  std::string_view agent = (opt & 4) ? std::string_view("x\r\n/EX\n\x1a\0y", 11)
                                     : std::string_view("DK5XY");
  std::string out = mailside::ExchangeMessage(agent, agent, agent, text);
  std::string fault = ExchangeFault(out);
  model::Expect(fault.empty(), "unsound exchange message: " + fault);
  return 0;
}
