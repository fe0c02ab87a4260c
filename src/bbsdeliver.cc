// bbsdeliver: the delivery agent that the mail server runs once per
// recipient, the message on standard input (Postfix's pipe(8), Exim's pipe
// transport, a .forward or procmail "|command"). It appends the message,
// as text a radio user can read, to the mail exchange file that bbspost
// takes up, exactly once, and tells the mail server by its exit status
// what to do: 0 delivered, 75 try again later, 65 and 67 bounce.
//
//   bbsdeliver [options] FILE RECIPIENT SENDER [QUEUE_ID]
#include <fcntl.h>
#include <glib.h>
#include <gmime/gmime.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automatic.h"
#include "base_name.h"
#include "deliver_once.h"
#include "disk.h"
#include "durable.h"
#include "envelope.h"
#include "mail_text.h"
#include "send_line.h"
#include "station_charset.h"

namespace {

// The exit statuses of sysexits.h, as the mail server reads them.
constexpr int kDelivered = 0;
constexpr int kDataErr = 65;   // bounced: the text is over the cap
constexpr int kNoUser = 67;    // bounced: no addressee the BBS can take
constexpr int kTempFail = 75;  // deferred: tried again later

constexpr std::string_view kUsage =
    "usage: bbsdeliver [options] FILE RECIPIENT SENDER [QUEUE_ID]\n"
    "Appends the message on standard input, as text, to the mail exchange\n"
    "file FILE for the envelope RECIPIENT, once per QUEUE_ID and recipient.\n"
    "  --charset NAME    the station's charset (default UTF-8)\n"
    "  --gateway CALL    the sender of mail from no call (default GATE)\n"
    "  --limit BYTES     the cap of a message's text (default 16384)\n"
    "  --echo NAME       the echo service's local part (default echo)\n"
    "  --echo-file PATH  where its mail goes (default ECHO.OUT beside FILE)\n"
    "  --help, --version\n"
    "Exit status: 0 delivered, 65 text over the cap, 67 no addressee the\n"
    "BBS can take, 75 not now (the mail server tries again).\n";

struct Settings {
  std::string file, recipient, sender, queue_id;
  std::string charset = "UTF-8";
  std::string gateway = "GATE";
  std::size_t limit = mailside::kDefaultTextLimit;
  std::string echo = "echo";
  std::string echo_file;  // empty: ECHO.OUT beside file
};

// Says a line and gives the status to end with.
int Say(int status, const std::string& line) {
  std::string text = "bbsdeliver: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  return status;
}

std::optional<std::size_t> Number(std::string_view s) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The settings from the arguments; a mistake in them is said and defers
// the mail (75), so that none bounces while the operator mends master.cf.
std::optional<int> Parse(int argc, char** argv, Settings& s) {
  std::vector<std::string_view> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return kDelivered;
    }
    if (a == "--version") {
      std::puts("bbsdeliver " BBSDELIVER_VERSION);
      return kDelivered;
    }
    if (a == "--") {
      for (++i; i < argc; ++i) rest.push_back(argv[i]);
      break;
    }
    if (!a.starts_with("--")) {
      rest.push_back(a);
      continue;
    }
    std::string_view name = a, value;
    bool inline_value = false;
    if (std::size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    std::string* text = name == "--charset"     ? &s.charset
                        : name == "--gateway"   ? &s.gateway
                        : name == "--echo"      ? &s.echo
                        : name == "--echo-file" ? &s.echo_file
                                                : nullptr;
    if (!text && name != "--limit") {
      return Say(kTempFail, "unknown option " + std::string(name) +
                                "; see bbsdeliver --help");
    }
    if (!inline_value) {
      if (i + 1 >= argc) {
        return Say(kTempFail, std::string(name) + " needs a value");
      }
      value = argv[++i];
    }
    if (text) {
      *text = value;
    } else if (auto n = Number(value); n && *n > 0) {
      s.limit = *n;
    } else {
      return Say(kTempFail,
                 "--limit " + std::string(value) + " is no number of bytes");
    }
  }
  if (rest.size() < 3 || rest.size() > 4) {
    return Say(kTempFail,
               "needs FILE RECIPIENT SENDER [QUEUE_ID]; see "
               "bbsdeliver --help");
  }
  s.file = rest[0];
  s.recipient = rest[1];
  s.sender = rest[2];
  if (rest.size() == 4) s.queue_id = rest[3];
  if (s.file.empty()) return Say(kTempFail, "FILE is empty");
  if (!mailside::CharsetKnown(s.charset)) {
    return Say(kTempFail, "unknown charset " + s.charset);
  }
  if (std::string why(mailfile::StationCallFault(s.gateway)); !why.empty()) {
    return Say(kTempFail,
               "gateway \"" + s.gateway +
                   "\" cannot be taken by the BBS as sender: " + why);
  }
  if (s.echo_file.empty()) s.echo_file = dos::ParentDir(s.file) + "/ECHO.OUT";
  return std::nullopt;
}

// Standard input, all of it: in memory when small, else in a file without
// a name beside the mail exchange file, which the converter reads by
// offsets, so that memory stays bounded whatever the size.
struct Input {
  // The message, when held: in the array that the converter reads where it
  // stands (mailside::ReadMailArray).
  GByteArray* bytes = g_byte_array_new();
  int fd = -1;  // or the file that holds it
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() {
    g_byte_array_unref(bytes);
    if (fd >= 0) ::close(fd);
  }
  char* data() const { return reinterpret_cast<char*>(bytes->data); }
  std::string_view held() const { return {data(), bytes->len}; }
};

constexpr std::size_t kHeld = 1 << 20;

int ReadAll(int in, char* buf, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(in, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// A file without a name in dir, for the message: O_TMPFILE, or where the
// file system has none, a file made and unlinked at once.
int SpoolFile(const std::string& dir) {
  int fd = dos::TheDisk().Open(dir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return fd;
  }
  std::string path = dir + "/.bbsdeliver.spool." + std::to_string(::getpid());
  // Made with O_EXCL and read back through the same descriptor, so that no
  // file put at the name in between is taken for ours.
  if (int err = dos::RemoveOurs(path)) {
    errno = err;
    return -1;
  }
  fd = dos::TheDisk().Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  int err = errno;
  dos::TheDisk().Unlink(path);
  errno = err;
  return fd;
}

std::optional<int> ReadInput(const std::string& dir, Input& input) {
  auto unread = [](int err) {
    return Say(kTempFail,
               std::string("cannot read the message: ") + std::strerror(err));
  };
  // Read into the array a piece at a time: most messages are a few KB.
  constexpr std::size_t kPiece = 64 * 1024;
  std::size_t got = 0;
  do {
    std::size_t at = input.bytes->len;
    g_byte_array_set_size(input.bytes, static_cast<guint>(at + kPiece));
    int err = ReadAll(STDIN_FILENO, input.data() + at, kPiece, got);
    g_byte_array_set_size(input.bytes, static_cast<guint>(at + got));
    if (err != 0) return unread(err);
  } while (got == kPiece && input.bytes->len < kHeld);
  if (got < kPiece) return std::nullopt;
  input.fd = SpoolFile(dir);
  if (input.fd < 0) {
    return Say(kTempFail, "cannot spool the message in " + dir + ": " +
                              std::strerror(errno));
  }
  // What is held goes first; the array is then the buffer for the rest,
  // and given back once the file holds all.
  const std::size_t size = input.bytes->len;
  for (got = size;;) {
    if (int err = dos::WriteFully(input.fd, input.data(), got)) {
      return Say(kTempFail, "cannot spool the message in " + dir + ": " +
                                std::strerror(err));
    }
    if (got < size) break;
    if (int err = ReadAll(STDIN_FILENO, input.data(), size, got)) {
      return unread(err);
    }
    if (got == 0) break;
  }
  g_byte_array_unref(input.bytes);
  input.bytes = g_byte_array_new();
  return std::nullopt;
}

// The key of a delivery in the journal: the mail server's queue id, else
// the Message-ID, else the message itself, with the recipient, as a name.
std::string Tag(const Settings& s, const mailside::MailText& text,
                std::string_view bytes) {
  std::string key = s.recipient + "\n";
  if (!s.queue_id.empty()) {
    key += "queue " + s.queue_id;
  } else if (!text.message_id.empty()) {
    key += "message-id " + text.message_id;
  } else {
    key += "bytes ";
    key += bytes;
  }
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()),
      key.size());
  std::string tag(hex, 32);  // 128 bits
  g_free(hex);
  return tag;
}

// The value of the header field name of the message's head (the bytes up
// to its first empty line), unfolded; empty when it has none.
std::string HeaderValue(std::string_view head, const char* name) {
  GMimeStream* stream =
      g_mime_stream_mem_new_with_buffer(head.data(), head.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::string value;
  if (message) {
    if (const char* v = g_mime_object_get_header(GMIME_OBJECT(message), name)) {
      value = v;
    }
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return value;
}

// For the echo service: where the request is automatic mail (RFC 3834:
// a bounce, an out-of-office reply, list mail), the line that tells
// rebound so, which sets it aside rather than answer it; the converter
// keeps none of these header lines.
std::string AutomaticNote(const Settings& s, const Input& input) {
  constexpr std::size_t kHead = 64 * 1024;
  std::string head(input.held().substr(0, kHead));
  if (input.fd >= 0) {
    head.resize(kHead);
    std::int64_t n = dos::ReadFully(input.fd, head.data(), kHead, 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::size_t end = head.find("\n\n");
  if (end != std::string::npos) head.resize(end + 1);
  g_mime_init();
  for (std::string_view name :
       {mailfile::kAutoSubmitted, mailfile::kPrecedence}) {
    std::string field(name.substr(0, name.size() - 1));
    std::string value = HeaderValue(head, field.c_str());
    std::string line = std::string(name) + " " + value;
    if (!value.empty() && !mailfile::AutomaticByHeader(line).empty()) {
      return line;
    }
  }
  if (s.sender.empty() || s.sender == "MAILER-DAEMON" || s.sender == "<>") {
    return std::string(mailfile::kReturnPath) + " <>";
  }
  return {};
}

int Deliver(const Settings& s) {
  mailside::Addressee to = mailside::AddresseeOf(s.recipient, s.echo);
  if (!to.fault.empty()) {
    return Say(kNoUser, "recipient " + s.recipient +
                            " is no addressee the BBS can take: " + to.fault);
  }
  Input input;
  if (auto status = ReadInput(dos::ParentDir(s.file), input)) return *status;
  mailside::TextOptions options;
  options.charset = s.charset;
  options.limit = s.limit;
  mailside::MailText text;
  if (input.fd >= 0) {
    std::string error;
    if (!mailside::ReadMail(input.fd, options, &text, &error)) {
      return Say(kTempFail, "cannot read the message: " + error);
    }
  } else {
    text = mailside::ReadMailArray(input.bytes, options);
  }
  if (!text.fault.empty()) {
    return Say(kTempFail, "cannot read the message: " + text.fault);
  }
  if (text.TooLarge()) {
    return Say(kDataErr, "text of " + std::to_string(text.text_size) +
                             " bytes is over the limit of " +
                             std::to_string(text.limit) +
                             " bytes for the radio link");
  }
  const std::string& address = text.from.empty() ? s.sender : text.from;
  std::string bytes;
  const std::string* file = &s.file;
  if (to.echo) {
    // rebound answers the sender of "From:", up to its '@'.
    bytes = mailside::ExchangeMessage(to.to, address, AutomaticNote(s, input),
                                      text);
    file = &s.echo_file;
  } else {
    mailside::Sender from = mailside::SenderOf(address, s.gateway);
    bytes = mailside::ExchangeMessage(to.to, from.from, from.note, text);
  }
  std::string why;
  dos::Delivered done;
  if (dos::DeliverOnce(*file, Tag(s, text, bytes), bytes, &done, &why)) {
    return Say(kTempFail, why);
  }
  return kDelivered;
}

}  // namespace

int main(int argc, char** argv) {
  // The station's group takes up what is written (Postfix runs its
  // commands with umask 077).
  ::umask(007);
  // A file size limit fails the write (75), where its signal would kill.
  ::signal(SIGXFSZ, SIG_IGN);
  Settings s;
  if (auto status = Parse(argc, argv, s)) return *status;
  try {
    return Deliver(s);
  } catch (const std::bad_alloc&) {
    return Say(kTempFail, "not enough memory");
  }
}
