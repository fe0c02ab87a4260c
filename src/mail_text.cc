/*
 * Turns an Internet message into a MailText, and a MailText into one message of the exchange file.
 * ReadMail and ReadMailArray first run the bytes through a BoundsScan, then give GMime a stream
 * that ends where the scan cut; ReadMailBytes goes through the array form. FromStream does the
 * parsing behind them: header fields one by one, the body walked into a TextOut. ExchangeMessage
 * adds the body as it stands, so its guarding has to be done by then.
 */
#include "mail_text.h"

#include <gmime/gmime.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "gobject_ptr.h"
#include "mime_bounds.h"
#include "mime_walk.h"
#include "output_line.h"
#include "text_out.h"

namespace mailside {

namespace {

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string_view View(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// A header value as it may stand in the exchange file: one line, under the
// entry head's rules, which take out NUL, Ctrl-Z and CR and guard the pieces
// that would read as an end.
std::string HeadValue(std::string_view value) {
  std::string out;
  mailfile::AddEntryHead(out, OneLine(value));
  return out;
}

// Searches in list order: a group is searched by a call on its members, and one that yields
// nothing does not end the search. For "undisclosed-recipients:;" the inner list is empty, so the
// loop goes on and the result is empty.
std::string FirstAddress(InternetAddressList* list) {
  if (list == nullptr) return {};
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      return std::string(View(internet_address_mailbox_get_addr(
          INTERNET_ADDRESS_MAILBOX(address))));
    }
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      std::string in_group = FirstAddress(
          internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
      if (!in_group.empty()) return in_group;
    }
  }
  return {};
}

MailText FromStream(GMimeStream* stream, const TextOptions& options) {
  MailText text;
  text.limit = options.limit;
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  GObjectPtr<GMimeMessage> message(
      g_mime_parser_construct_message(parser.get(), nullptr));
  TextOut out(options.charset, options.limit);
  if (message) {
    GMimeObject* object = GMIME_OBJECT(message.get());
    StationCharset station(options.charset);
    text.from = HeadValue(FirstAddress(g_mime_message_get_from(message.get())));
    text.date = HeadValue(station.Whole(HeaderLine(object, "Date")));
    text.message_id =
        HeadValue(station.Whole(HeaderLine(object, "Message-ID")));
    text.subject = HeadValue(station.Whole(HeaderLine(object, "Subject")));
    text.fault = WalkBody(message.get(), out);
  }
  // Stands outside the if, so that a stream without a message ends its output the same way. Text
  // and size are taken only after it.
  out.Finish();
  text.text.swap(out.text());
  text.text_size = out.size();
  return text;
}

}  // namespace

bool ReadMail(int fd, const TextOptions& options, MailText* out,
              std::string* error) {
  InitGMime();
  // The bounds first, in one reading of the whole message; it is also
  // where a failing read shows.
  BoundsScan bounds;
  // Both the offset of the next pread and, at the end, the message's length. EINTR leaves it
  // alone, so the retry reads the same place.
  std::uint64_t size = 0;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the message: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    bounds.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  bounds.Finish();
  GObjectPtr<GMimeStream> file(g_mime_stream_fs_new_with_bounds(
      fd, 0, static_cast<gint64>(bounds.cut() ? bounds.end() : size)));
  if (!file) {
    *error = "cannot read the message";
    return false;
  }
  // Without this the stream would close the caller's fd when file is released.
  g_mime_stream_fs_set_owner(GMIME_STREAM_FS(file.get()), FALSE);
  *out = FromStream(file.get(), options);
  return true;
}

MailText ReadMailArray(GByteArray* message, const TextOptions& options) {
  InitGMime();
  BoundsScan bounds;
  bounds.Feed(std::string_view(reinterpret_cast<const char*>(message->data),
                               message->len));
  bounds.Finish();
  // The stream reads the array where it stands, and leaves it to its owner.
  GObjectPtr<GMimeStream> memory(
      g_mime_stream_mem_new_with_byte_array(message));
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(memory.get()), FALSE);
  if (!bounds.cut()) return FromStream(memory.get(), options);
  // A window on the same bytes, from 0 up to the cut, without a copy.
  GObjectPtr<GMimeStream> front(g_mime_stream_substream(
      memory.get(), 0, static_cast<gint64>(bounds.end())));
  return FromStream(front.get(), options);
}

MailText ReadMailBytes(std::string_view message, const TextOptions& options) {
  GByteArray* copy = g_byte_array_sized_new(static_cast<guint>(message.size()));
  g_byte_array_append(copy, reinterpret_cast<const guint8*>(message.data()),
                      static_cast<guint>(message.size()));
  MailText text = ReadMailArray(copy, options);
  g_byte_array_unref(copy);
  return text;
}

std::string ExchangeMessage(std::string_view to, std::string_view from,
                            std::string_view note, const MailText& text) {
  std::string out;
  out.reserve(text.text.size() + 256);
  // Values from MailText have been through HeadValue once already, and the second pass adds no
  // second guard: a subject "/EX" is held as " /EX" and goes out behind "Subject:" with two
  // blanks, one from here and one from the guard.
  auto header = [&](std::string_view name, std::string_view value) {
    out.append(name);
    out.push_back(' ');
    out.append(HeadValue(value));
    out.append("\r\n");
  };
  header("To:", to);
  header("From:", from);
  header("Date:", text.date);
  header("Message-ID:", text.message_id);
  header("Subject:", text.subject);
  out.append("\r\n");
  if (!note.empty()) {
    out.append(HeadValue(note));
    out.append("\r\n\r\n");
  }
  // Not guarded again: the text has to come with its guards and end at a line end, or be empty,
  // for the end line to stand alone.
  out.append(text.text);
  out.append("/EX\r\n");
  return out;
}

}  // namespace mailside
