// rebound: the echo responder. Answers every message queued in ECHO.OUT
// with a reply appended to ECHO.IN, addressed to its sender and quoting it
// without its routing headers.
//
// Every message ends up exactly once either answered in ECHO.IN or in what
// is left of ECHO.OUT: a queue answered to its end is deleted, a run that
// stopped early leaves ECHO.OUT holding exactly its unanswered rest.

#include "rebound.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii.h"
#include "automatic.h"
#include "command_line.h"
#include "delivery.h"
#include "dos_path.h"
#include "inbox.h"
#include "mailfile.h"
#include "output_line.h"
#include "run_lock.h"
#include "send_line.h"
#include "stderr_line.h"
#include "text_append.h"
#include "text_reader.h"

using namespace std::string_view_literals;

using dos::kMailLeft;

namespace {

constexpr std::string_view inp_file = "ECHO.OUT";
constexpr std::string_view out_file = "ECHO.IN";

constexpr int kNoMemory = 1;  // exit status: memory exhausted (NeMem)
constexpr int kNoQueue = 2;   // exit status: ECHO.OUT cannot be opened
constexpr int kTooLong = 4;   // exit status: a message is too long
constexpr std::size_t kMaxLines = 1023;      // lines a message may hold
constexpr std::size_t kGather = 256 * 1024;  // replies gathered per write
// What of a Subject: or From: line that comes in pieces is gathered for
// its value: the rest goes, so that memory stays bounded.
constexpr std::size_t kHeaderMax = 2 * 1024 * 1024;

constexpr std::string_view kNull = "(null)";  // how absent values read

// The line that tells what went wrong with file.
std::string Complaint(std::string_view file, std::string_view what) {
  return ::Complaint("rebound", file, what);
}

std::string_view OrNull(bool has, const std::string& value) {
  return has ? std::string_view(value) : kNull;
}

// kMarker: quoted, and looked at, as it may mark automatic mail.
enum class Kind { kEnd, kSubject, kFrom, kLeftOut, kMarker, kQuoted };

// The line begins with header name: its colon is tested first, as one
// cheap test tells most body words that share the name's first letter.
// Inline, so that the name's bytes are compared as constants.
[[gnu::always_inline]] inline bool HeaderAt(std::string_view line,
                                            std::string_view name) {
  return line.size() >= name.size() && line[name.size() - 1] == ':' &&
         mailfile::IsHeader(line, name);
}

Kind LeftOutIf(bool header) { return header ? Kind::kLeftOut : Kind::kQuoted; }

// The first bytes of the end line and of the names below, in any case:
// one look in a table, not a jump on every line.
constexpr std::array<bool, 256> kNamed = [] {
  std::array<bool, 256> named{};
  for (unsigned char c : std::string_view("/sSfFtTdDmMxXcCaApPrR")) {
    named[c] = true;
  }
  return named;
}();

// What a line of a message is to its reply. Most lines share no first
// letter with the end line or any of the names: one test tells then.
Kind Classify(std::string_view line) {
  if (line.empty() || !kNamed[static_cast<unsigned char>(line.front())]) {
    return Kind::kQuoted;
  }
  switch (LowerAscii(line.front())) {
    case '/':
      return mailfile::IsEndLine(line) ? Kind::kEnd : Kind::kQuoted;
    case 's':
      return HeaderAt(line, mailfile::kSubject) ? Kind::kSubject
                                                : Kind::kQuoted;
    case 'f':
      return HeaderAt(line, mailfile::kFrom) ? Kind::kFrom : Kind::kQuoted;
    // The routing headers that a reply does not quote, and the reason a
    // message re-queued from ECHO.BAD was set aside.
    case 't':
      return LeftOutIf(HeaderAt(line, mailfile::kTo));
    case 'd':
      return LeftOutIf(HeaderAt(line, mailfile::kDate));
    case 'm':
      return LeftOutIf(HeaderAt(line, mailfile::kMessageId));
    case 'x':
      return LeftOutIf(HeaderAt(line, mailfile::kMsgType) ||
                       HeaderAt(line, mailfile::kCcopy) ||
                       HeaderAt(line, mailfile::kSetAside));
    case 'c':
      return LeftOutIf(HeaderAt(line, mailfile::kCc));
    case 'a':
      return HeaderAt(line, mailfile::kAutoSubmitted) ? Kind::kMarker
                                                      : Kind::kQuoted;
    case 'p':
      return HeaderAt(line, mailfile::kPrecedence) ? Kind::kMarker
                                                   : Kind::kQuoted;
    case 'r':
      return HeaderAt(line, mailfile::kReturnPath) ? Kind::kMarker
                                                   : Kind::kQuoted;
    default:
      return Kind::kQuoted;
  }
}

}  // namespace

[[noreturn]] void NeMem() {
  std::fputs("Not enough memory\n", stderr);
  std::_Exit(1);
}

namespace {

// The value as a reply's header line carries it, into to: where plain
// (no CR, and, in a line the reader hands out, no Ctrl-Z), as it stands.
void Carried(std::string& to, std::string_view value, bool plain) {
  if (plain) {
    to.assign(value);
  } else {
    to.clear();
    mailfile::AddReplyValue(to, value);
  }
}

}  // namespace

// The subject of a Subject: line: its whole value. An empty value gives
// none.
bool GetRealSub(std::string_view str, std::string& sj, bool plain) {
  std::string_view value = mailfile::ValueOf(str, mailfile::kSubject);
  if (value.empty()) return false;
  Carried(sj, value, plain);
  return true;
}

// The sender of a From: line: the text behind the colon up to the first
// '@', with the blank behind the colon, so 'From: call2@bbs2' gives
// ' call2' and the reply reads 'To:  call2'. Of a value with an address
// in angle brackets the address counts, as for bbspost: 'From: Hans
// <call2@bbs2>' gives ' call2' too. '@' signs right behind the colon are
// passed over; when nothing is left there is no sender.
bool GetRealFrom(std::string_view str, std::string& fr, bool plain) {
  std::string_view value = str.substr(mailfile::kFrom.size());
  std::string address;
  if (std::string_view a = mailfile::AngleAddress(value);
      a.size() != value.size()) {
    // The blanks behind the colon stay: they make the reply's layout.
    // Those inside the brackets are no part of the address.
    address =
        value.substr(0, std::min(FindInSet(value, " \t", false), value.size()));
    std::size_t begin = std::min(FindInSet(a, " \t", false), a.size());
    std::size_t end = a.size();
    while (end > begin && (a[end - 1] == ' ' || a[end - 1] == '\t')) --end;
    address.append(a.substr(begin, end - begin));
    value = address;
  }
  std::size_t begin = value.find_first_not_of('@');
  if (begin == std::string_view::npos) return false;
  std::size_t end = value.find('@', begin);
  Carried(fr, value.substr(begin, end - begin), plain);
  return true;
}

namespace {

// Adds a quoted line: as it stands, after one cheap test, unless the mail
// software would take part of it for structure (see output_line.h). A
// last line without line end gets none here. A long line comes in pieces,
// which pieces carries from one to the next.
void AddQuoted(std::string& mail, const dos::Line& line,
               std::optional<mailfile::LineInPieces>& pieces) {
  if (line.more || line.tail) {
    if (!line.tail) pieces.emplace(false);
    pieces->Add(mail, line.text, !line.more);
    if (!line.more && line.ended) mail.append("\r\n");
  } else if (!mailfile::ReplyLinePlain(line.text, line.plain)) {
    mailfile::AddReplyLine(mail, line.text);
    if (line.ended) mail.append("\r\n");
  } else if (line.ended) {
    dos::AddLine(mail, line);
  } else {
    mail.append(line.text);
  }
}

// The reply in the making has grown: it may go out in pieces. What is
// quoted in front of its head is held up to a piece of a line (or of an
// entry, when smaller); beyond, it is read again once the head is known.
void Grown(Message& m) {
  if (!m.out) return;
  if (m.in_reply) {
    m.out->Grow();
  } else if (m.mail.size() >= std::min(dos::TheEntryPiece(), dos::kLinePiece)) {
    m.mail.clear();  // its room is used again, not given back
    m.requote = true;
  }
}

// How many more lines the message may hold, as far as it is counted.
std::size_t Room(const Message& m) { return kMaxLines - m.body - m.span_lines; }

// Opens a span of lines not counted yet with run, just handed out; where
// the reader no longer holds what it handed out as it stands, counts it
// at once instead.
void OpenSpan(const dos::TextReader& fp, Message& m,
              const dos::TextReader::Run& run) {
  const std::uint64_t from = fp.offset() - run.bytes.size();
  if (fp.Since(from).size() != run.bytes.size()) {
    m.body += static_cast<std::size_t>(
        std::count(run.bytes.begin(), run.bytes.end(), '\n'));
    return;
  }
  m.span = true;
  m.span_from = from;
  m.span_lines = run.bytes.size() / 2;  // each line takes two bytes at least
}

// Counts the lines of a run just handed out: where the reader did not
// count them, as a span with the runs behind, counted only before the
// reader reads on (Settle). Inline: most runs are a few lines.
[[gnu::always_inline]] inline void Take(const dos::TextReader& fp, Message& m,
                                        const dos::TextReader::Run& run) {
  if (run.bytes.empty()) return;
  if (m.span) {
    m.span_lines += run.counted ? run.lines : run.bytes.size() / 2;
  } else if (run.counted) {
    m.body += run.lines;
  } else {
    OpenSpan(fp, m, run);
  }
}

// Counts the lines of the span of runs not counted yet, which the reader
// still holds.
void Settle(const dos::TextReader& fp, Message& m) {
  if (!m.span) return;
  std::string_view span = fp.Since(m.span_from);
  m.body +=
      static_cast<std::size_t>(std::count(span.begin(), span.end(), '\n'));
  m.span = false;
  m.span_lines = 0;
}

// The next line of the message, once all before it is counted.
bool NextLine(dos::TextReader& fp, Message& m, dos::Line& line) {
  Settle(fp, m);
  return fp.Next(line);
}

// Quotes the lines in front that go as they stand, most of them a run at
// a time: up to the next ':' or '/' (a line without is no header and no
// end line), then the line that holds it when it is quoted as it stands
// too. Up to the limit, which the line behind them then meets. A line
// that is not quoted so stops it: the run behind it would begin there.
void CopyQuotedLines(dos::TextReader& fp, Message& m, std::string& quoted) {
  auto apart = [](std::string_view text) {
    return Classify(text) != Kind::kQuoted ||
           !mailfile::ReplyLinePlain(text, true);
  };
  for (;;) {
    dos::TextReader::Run run = fp.LinesWithout(':', '/', Room(m));
    quoted.append(run.bytes);
    Take(fp, m, run);
    if (fp.NextBegins('/')) {  // no line that begins so goes as it stands
      Grown(m);
      return;
    }
    dos::TextReader::Run line =
        fp.PlainLines(apart, std::min<std::size_t>(1, Room(m)));
    quoted.append(line.bytes);
    Take(fp, m, line);
    Grown(m);
    if (line.lines == 0) return;
  }
}

bool HasColon(std::string_view text) {
  return std::find(text.begin(), text.end(), ':') != text.end();
}

// Where the quoted lines go: into the reply itself once its head can be
// written, which is before the first of them or never.
std::string& Quoted(Message& m) {
  if (!m.in_reply && !m.requote && m.reply && m.mail.empty() && m.has_sj &&
      m.has_fr) {
    PutHead(*m.reply, m);
    m.in_reply = true;
  }
  return m.in_reply ? *m.reply : m.mail;
}

// Reads on up to the end line of a message: false when the text ends
// first, or at an end line that its writer may still be writing.
bool SkipMail(dos::TextReader& fp) {
  dos::Line line;
  while (fp.Next(line)) {
    if (!line.tail && mailfile::IsEndLine(line.text, line.stray)) {
      return line.ended || fp.AtRest();
    }
  }
  return false;
}

}  // namespace

// Takes the value of a Subject: or From: line, when it is the first of
// its kind.
void TakeValue(Message& m, Kind kind, std::string_view text, bool plain) {
  if (kind == Kind::kSubject && !m.has_sj) {
    m.has_sj = GetRealSub(text, m.sj, plain);
  }
  if (kind == Kind::kFrom && !m.has_fr) {
    m.has_fr = GetRealFrom(text, m.fr, plain);
    m.from_line = true;
  }
}

bool HasValue(Kind kind) {
  return kind == Kind::kSubject || kind == Kind::kFrom;
}

namespace {

// Passes over the header lines in front that the reply leaves out or takes
// the value of, as they stand whole in what is read, up to the first that
// it quotes or that ends the message, or the limit: in one run, not a
// line at a time. False when it passed over none.
bool SkipHeaders(dos::TextReader& fp, Message& m) {
  auto apart = [&m](std::string_view text) {
    Kind kind = Classify(text);
    if (kind == Kind::kLeftOut) return false;
    if (!HasValue(kind)) return true;
    TakeValue(m, kind, text, true);
    return false;
  };
  dos::TextReader::Run run = fp.PlainLines(apart, Room(m));
  Take(fp, m, run);
  return run.lines > 0;
}

// Quotes the runs of lines in front that go as they stand; true when the
// message's end line stands whole behind them, which it then passes.
bool QuoteRuns(dos::TextReader& fp, Message& m) {
  CopyQuotedLines(fp, m, Quoted(m));
  auto other = [](std::string_view text) { return !mailfile::IsEndLine(text); };
  m.ended = fp.NextBegins('/') && fp.PlainLines(other, 1).lines == 1;
  return m.ended;
}

// The text ended before the message's end line: a message without end
// line is finished only when no one writes to its file any more; before
// that it may be the front of one.
Got EndedEarly(dos::TextReader& fp) {
  if (fp.error() == 0 && !fp.AtRest()) return Got::kUnfinished;
  return Got::kMail;
}

}  // namespace

// Reads the next message of fp into m, up to its end line or the end of
// the text. kEnd when no further message began (or reading failed: see
// fp.error()); kTooLong when the message holds more than kMaxLines lines,
// with fp behind it all the same; kUnfinished when the text ended before
// its end line while the file is not at rest.
Got GetOneMail(dos::TextReader& fp, Message& m) {
  m.start = fp.offset();
  m.mail.clear();
  m.body = 0;
  m.span = false;
  m.span_lines = 0;
  m.has_sj = m.has_fr = false;
  m.from_line = false;
  m.automatic.clear();
  m.in_reply = m.head_put;
  m.requote = false;
  m.ended = false;
  // Empty lines before it are none of it. Most messages begin with header
  // lines that the reply does not quote: a run of them, then the runs of
  // quoted lines behind, up to the end line when they reach it.
  fp.PlainLines([](std::string_view text) { return !text.empty(); });
  dos::Line line;
  if (SkipHeaders(fp, m)) {
    if (QuoteRuns(fp, m)) return Got::kMail;
    if (!NextLine(fp, m, line)) return EndedEarly(fp);
  } else {
    do {
      if (!fp.Next(line)) return Got::kEnd;
    } while (line.text.empty() && !line.more);
  }
  // What a long line is, told by its first piece; its rest goes with it.
  Kind kind = Kind::kQuoted;
  std::optional<mailfile::LineInPieces> pieces;
  std::string header;  // a Subject: or From: line in pieces, so far
  do {
    if (line.tail) {
      if (kind == Kind::kQuoted || kind == Kind::kMarker) {
        AddQuoted(Quoted(m), line, pieces);
        Grown(m);
      } else if (HasValue(kind)) {
        header.append(line.text.substr(
            0, kHeaderMax - std::min(kHeaderMax, header.size())));
        if (!line.more) TakeValue(m, kind, header, false);
      }
      continue;
    }
    std::string_view text = line.text;
    kind = Classify(text);
    // A stray Ctrl-Z in it makes it a body line, quoted as one.
    if (kind == Kind::kEnd && line.stray) kind = Kind::kQuoted;
    if (kind == Kind::kEnd) {
      // Without its line end, in a file still being written, it may be
      // the front of a longer line.
      m.ended = true;
      return line.ended || fp.AtRest() ? Got::kMail : Got::kUnfinished;
    }
    // Only the first token of each kind is used; later lines of the same
    // kind are still left out like any other.
    if (HasValue(kind) && line.more) {
      header.assign(text);  // its value once the line is whole
    } else {
      TakeValue(m, kind, text, line.plain);
    }
    if (kind == Kind::kMarker && m.automatic.empty()) {
      m.automatic = mailfile::AutomaticByHeader(text);
    }
    if (m.body == kMaxLines) {
      // Set aside only once it is whole: in a file still being written,
      // its end may be yet to come.
      m.ended = SkipMail(fp);
      if (!m.ended && fp.error() == 0 && !fp.AtRest()) {
        return Got::kUnfinished;
      }
      return Got::kTooLong;
    }
    ++m.body;
    if (kind == Kind::kQuoted || kind == Kind::kMarker) {
      AddQuoted(Quoted(m), line, pieces);
    }
    // Behind a line with a colon, a header most likely, the next line has
    // one too: header lines the reply does not quote go by in a run, then
    // the runs of quoted lines begin.
    if (HasColon(text)) SkipHeaders(fp, m);
    if (QuoteRuns(fp, m)) return Got::kMail;
  } while (NextLine(fp, m, line));
  return EndedEarly(fp);
}

ReplyFrame::ReplyFrame(std::string_view mc) {
  from.append("\r\nFrom: ECHO @ "sv).append(mc).append("\r\nSubject: "sv);
  head_end.append("\r\n"sv).append(mailfile::kAutoReplied).append("\r\n"sv);
  head_end.append("\r\nResponse from the Echo server at "sv).append(mc);
  head_end.append("\r\n\r\n"sv);
  end.append("\r\n[Server: ECHO @ "sv).append(mc).append("]\r\n/EX\r\n"sv);
}

// Appends the reply to m to fp, which gathers what goes to ECHO.IN. A last
// line without line end is completed by the line end that opens the
// server line.
void PutOneMail(std::string& fp, const Message& m) {
  if (!m.in_reply) {
    PutHead(fp, m);
    fp.append(m.mail);
  }
  fp.append(m.frame->end);
}

// The reply's lines in front of what it quotes; the values stand as the
// header lines carry them.
void PutHead(std::string& fp, const Message& m) {
  fp.append("To: "sv).append(OrNull(m.has_fr, m.fr)).append(m.frame->from);
  fp.append(OrNull(m.has_sj, m.sj)).append(m.frame->head_end);
}

namespace {

// Why the message m is not answered as automatic mail; empty when it is
// answered. A message without From: line is answered, to "(null)". The
// sender is judged as the reply carries it: a stray CR in
// "From: MAILER-DAEMON<CR>" hides no mailer daemon.
std::string Automatic(const Message& m) {
  if (!m.automatic.empty()) return m.automatic;
  if (!m.from_line) return {};
  return mailfile::AutomaticBySender(m.has_fr ? std::string_view(m.fr) : "");
}

void Stop(dos::Outcome& o, std::uint64_t rest, int status) {
  o.stopped = true;
  o.rest = rest;
  o.status = status;
}

// Why a message is set aside: more lines than a reply quotes.
dos::AsideWhy TooLong() {
  dos::AsideWhy w;
  w.one = "message of more than " + std::to_string(kMaxLines) + " lines";
  w.many = dos::Lasting(
      {"messages of more than ", std::to_string(kMaxLines), " lines"});
  w.line = "Too many body line\n";
  w.status = kTooLong;
  return w;
}

// Why automatic mail is set aside, counted per header that tells it.
dos::AsideWhy AutomaticWhy(std::string why) {
  dos::AsideWhy w;
  constexpr std::string_view kHead = "automatic message (";
  std::string_view header(why);
  if (header.starts_with(kHead)) header.remove_prefix(kHead.size());
  w.detail = dos::Lasting({header.substr(0, header.find(':'))});
  w.one = std::move(why);
  w.many = "automatic messages";
  w.status = kMailLeft;
  return w;
}

// Stops o where the replies could not be written: ECHO.IN, the progress
// record that must stand before it is written to, or ECHO.BAD.
void WriteFailed(dos::Outcome& o, const dos::Delivery& out, int err,
                 int status) {
  Stop(o, out.done(), status);
  o.reason.clear();
  using Of = dos::WriteFailure::Of;
  const dos::WriteFailure f = out.Failure(err);
  switch (f.of) {
    case Of::kRecord:
      o.line = Complaint(
          inp_file,
          Why("cannot write progress record " + out.record_name(), f.err));
      break;
    case Of::kAsideTurn:
      // No turn on ECHO.BAD (another run's, or a file of another user):
      // nothing to say of the message.
      o.reason = out.aside_failure(f.err);
      break;
    case Of::kAside:
      // The message that could not be set aside stops the run there.
      o.status = status == kNoMemory ? kNoMemory : kTooLong;
      o.reason = out.aside_failure(f.err);
      o.line = TooLong().line;
      break;
    case Of::kOutput:
    case Of::kLockBusy:  // ECHO.IN has no lock
    case Of::kLock:
      o.line = Complaint(out_file, Why("cannot write", f.err));
      break;
  }
}

// The reply to m, whose lines quoted in front of its head were not kept:
// its head, then the message read again from the input, up to end, where
// the first reading ended, and quoted straight behind it. 0 or the errno
// of a failed read.
int Requote(dos::Delivery& out, const Message& m, std::uint64_t end) {
  dos::TextReader again;
  if (int err = again.Open(out.work(), m.start)) return err;
  again.EndAt(end);
  again.InPieces();
  PutHead(out.Entry(), m);
  Message r;
  r.reply = &out.Entry();
  r.out = &out;
  r.frame = m.frame;
  r.head_put = true;
  Got got = GetOneMail(again, r);
  if (again.error() != 0) return again.error();
  if (got != Got::kMail) return EIO;  // not the message read before
  PutOneMail(out.Entry(), r);
  return 0;
}

// Answers the messages of inp_fp until the queue ends or a message cannot
// be answered; the replies go to out, written whole before it returns.
dos::Outcome Answer(dos::TextReader& inp_fp, dos::Delivery& out) {
  dos::Outcome o;
  if (int err = out.Open()) {
    Stop(o, 0, kMailLeft);
    o.line = Complaint(out_file, Why("cannot open", err));
    return o;
  }
  const char* env = std::getenv("MYCALL");  // once, not per reply
  const ReplyFrame frame(env ? std::string_view(env) : kNull);
  Message m;
  m.reply = &out.Entry();  // behind the replies gathered for the next write
  m.out = &out;
  m.frame = &frame;
  inp_fp.InPieces();  // memory stays bounded whatever the length of a line
  try {
    for (;;) {
      Got got = GetOneMail(inp_fp, m);
      if (got != Got::kMail) out.Discard();  // a reply it may have begun
      if (inp_fp.error() != 0) {
        // A message cut short by the error is never answered.
        Stop(o, m.start, kMailLeft);
        o.reason = Why("cannot read", inp_fp.error());
        break;
      }
      if (got == Got::kEnd) break;
      if (got == Got::kUnfinished) {
        // Kept for the next run without a word: it is not mail yet.
        Stop(o, m.start, 0);
        o.held_back = true;
        break;
      }
      if (got == Got::kTooLong) {
        // Set aside, so that the queue behind it is answered.
        if (int err = out.SetAside(m.start, inp_fp.offset(), m.ended, TooLong(),
                                   inp_fp.Since(m.start))) {
          WriteFailed(o, out, err, kMailLeft);
          return o;
        }
        continue;
      }
      if (std::string why = Automatic(m); !why.empty()) {
        // Set aside, not answered: nobody loses it, and no two responders
        // mail each other for ever.
        out.Discard();
        if (int err = out.SetAside(m.start, inp_fp.offset(), m.ended,
                                   AutomaticWhy(why), inp_fp.Since(m.start))) {
          WriteFailed(o, out, err, kMailLeft);
          return o;
        }
        continue;
      }
      // Built in place behind the replies gathered for the next write.
      int err = 0;
      try {
        if (m.requote) {
          err = Requote(out, m, inp_fp.offset());
        } else {
          PutOneMail(out.Entry(), m);
        }
      } catch (const std::bad_alloc&) {
        out.Discard();  // whole replies only
        throw;
      }
      if (err != 0) {
        out.Discard();
        Stop(o, m.start, kMailLeft);
        o.reason = Why("cannot read", err);
        break;
      }
      if (int err = out.Commit(inp_fp.offset())) {
        WriteFailed(o, out, err, kMailLeft);
        return o;
      }
    }
  } catch (const std::bad_alloc&) {
    Stop(o, m.start, kNoMemory);
  }
  // A failed write here overrides the reason: its replies come earlier.
  if (int err = out.Flush()) {
    WriteFailed(o, out, err, o.status == kNoMemory ? kNoMemory : kMailLeft);
  }
  return o;
}

// What shapes the replies besides the queue: the call sign they carry. A
// progress record made with another one is not this run's.
std::string Key() {
  const char* mc = std::getenv("MYCALL");
  return mc ? "rebound\nMYCALL " + std::string(mc) : "rebound\nno MYCALL";
}

}  // namespace

int AnswerQueue() {
  // Replies carry the station's call as it stands: one that is no call
  // answers nothing, and the queue waits for it mended.
  if (const char* mc = std::getenv("MYCALL")) {
    if (std::string_view why = mailfile::StationCallFault(mc); !why.empty()) {
      Say("rebound: MYCALL " + Shown(mc) + " is no call: " + std::string(why) +
          "\n");
      return kNoQueue;
    }
  }
  dos::ForgetListings();
  dos::Job job;
  job.program = "rebound";
  job.name = inp_file;
  job.what = "answered";
  job.undone = "unanswered";
  job.unreadable_status = kNoQueue;
  job.out.path = dos::ResolvePath(out_file).value();
  job.out.head = "To: ";
  job.out.batch = kGather;
  job.out.progress.key = Key();
  // echosend claims ECHO.IN only in this turn, so that it never takes a
  // conversion's replies before the conversion is done.
  job.turn = dos::TurnName(job.out.path);
  job.output_name = std::string(out_file);
  job.convert = Answer;
  dos::Drained d;
  try {
    d = dos::Drain(job);
  } catch (const std::bad_alloc&) {
    NeMem();  // outside a conversion, as in claiming or resuming the queue
  }
  if (!d.found) return kNoQueue;  // no message queued
  if (d.status == kNoMemory) NeMem();
  return d.status;
}

#ifndef NO_MAIN  // in-process drivers (fuzzers) bring their own
constexpr std::string_view kUsage =
    "usage: rebound [--help | --version]\n"
    "Answers every message queued in ECHO.OUT in the current directory\n"
    "with a reply appended to ECHO.IN, signed with $MYCALL. Other\n"
    "arguments are ignored. See rebound(1).\n";

int main(int argc, char** argv) {
  if (std::optional<int> status =
          cli::HelpOrVersion(argc, argv, "rebound", kUsage, kNoQueue)) {
    return *status;
  }
  // Past a file size limit a write fails like one on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  return AnswerQueue();
}
#endif
