// An Internet message (RFC 5322, MIME) as the text a radio user reads:
// its sender's address, date, Message-ID and subject, and the text of its
// body, ready to stand as one message of a mail exchange file.
//
// The rules (which parts, how they are decoded, what the text rules make
// of hostile bytes, the bounds on malformed mail) are in docs/mailside.md.
#ifndef MAIL_TEXT_H_
#define MAIL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "station_charset.h"

// GLib's byte array, as glib.h declares it.
typedef struct _GByteArray GByteArray;

namespace mailside {

// The cap of a message's text: at 1200 baud a packet channel carries some
// 60 bytes a second of text once its frames, acknowledgements and other
// stations take their share, so 16 KiB are about 4.5 minutes of it.
inline constexpr std::size_t kDefaultTextLimit = 16 * 1024;

struct TextOptions {
  std::string charset = "UTF-8";  // the station's, an iconv name
  std::size_t limit = kDefaultTextLimit;
};

struct MailText {
  // The address of the first mailbox of "From:", without display name,
  // comments and angle brackets; empty when there is none.
  std::string from;
  // One line each, in the station's charset, empty when absent.
  std::string date;
  std::string message_id;
  std::string subject;  // RFC 2047 words decoded
  // The body's text: lines ended CR LF under the text rules of spool
  // entries. Held up to the limit (and the line that crosses it).
  std::string text;
  // The size of the whole text, counted beyond what text holds.
  std::size_t text_size = 0;
  std::size_t limit = 0;  // that it was read with
  // Empty, or why the text is not whole: a library it needs (the HTML
  // parser) cannot be loaded, which is the machine's fault, not the mail's.
  std::string fault;
  bool TooLarge() const { return text_size > limit; }
};

// Reads the message in fd from offset 0 to its end; fd must be seekable
// (a regular file): the parser keeps offsets of the contents, not the
// contents. fd stays open. False, with a one-line reason, only when fd
// cannot be read: malformed MIME gives best-effort text.
bool ReadMail(int fd, const TextOptions& options, MailText* out,
              std::string* error);

// The same of a message in memory.
MailText ReadMailBytes(std::string_view message, const TextOptions& options);
// And of one in a GLib byte array, which the parser reads where it stands:
// the agent reads its input into one, so that the message is not copied
// again (for 900 KB, 0.4 ms of a delivery's 7). message stays the
// caller's; nothing reads it after the call.
MailText ReadMailArray(GByteArray* message, const TextOptions& options);

// One message of a mail exchange file: the "To:", "From:", "Date:",
// "Message-ID:" and "Subject:" lines, an empty line, note and an empty line
// where note is not empty, the text and the end line. to, from and note go
// under the text rules of a header value too, so no line of theirs can
// break.
std::string ExchangeMessage(std::string_view to, std::string_view from,
                            std::string_view note, const MailText& text);

}  // namespace mailside

#endif  // MAIL_TEXT_H_
