// The oracle of the mail side's tests and fuzz target: whether bytes are
// one message of a mail exchange file as the converter must write it, with
// no structure in it that the text rules forbid.
#ifndef EXCHANGE_CHECK_H_
#define EXCHANGE_CHECK_H_

#include <string>
#include <string_view>

// Empty when message is sound, else what is wrong: lines that do not end
// CR LF, a lone CR, a NUL or Ctrl-Z, an end line other than the last, a
// 79-byte piece that begins /EX or /AB, header lines other than "To:",
// "From:", "Date:", "Message-ID:", "Subject:" in that order, no empty line
// behind them.
std::string ExchangeFault(std::string_view message);

#endif  // EXCHANGE_CHECK_H_
