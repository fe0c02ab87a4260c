// bbspost: turns the mail exchange files named in BBSPOST.DAT into BBS
// "SP" entries appended to spool files in \pktspool\ of the current drive.
//
// Every message ends up exactly once either in its spool file or in what
// is left of its input: a file converted to its end is deleted, a file
// whose conversion stopped keeps exactly its unconverted rest.

#include "bbspost.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ascii.h"
#include "base_name.h"
#include "bbs_lock.h"
#include "command_line.h"
#include "dos_path.h"
#include "inbox.h"
#include "mailfile.h"
#include "output_line.h"
#include "run_lock.h"
#include "send_line.h"
#include "spool_dir.h"
#include "spool_name.h"
#include "stderr_line.h"
#include "text_append.h"
#include "text_reader.h"

using namespace std::string_view_literals;
using dos::kMailLeft;

namespace {

// The header values of the message being converted. Each message starts
// empty (Clear), so no value of one message can reach the entry of
// another; the strings keep their room from one message to the next.
struct Message {
  std::string to, fr;
  bool has_to = false, has_fr = false;
  bool blank = true;  // nothing but empty lines so far
  void Clear() { has_to = has_fr = false, blank = true; }
};

enum class Scan { kSubject, kEndLine, kEnd };

constexpr int kNoMemory = 1;  // exit status: memory exhausted (NeMem)

void Report(std::string_view infile, std::string_view what) {
  Say(Complaint("bbspost", infile, what));
}

}  // namespace

[[noreturn]] void NeMem() {
  std::fputs("Not enough Memory\n", stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

// The value of a To:, From: or Subject: line. Subject: gives the rest of
// the line. To: and From: give the address, what stands in angle brackets
// when there are any; of it From: gives the text up to the first '@' or
// '.', so "From: Hans Muster <dl9zz@host2>" names the sender dl9zz.
namespace {

// The first token of the address delimited by '@' and '.', as NextToken
// takes it, in one look at each byte.
std::string_view FromValue(std::string_view str) {
  std::string_view address =
      mailfile::AngleAddress(mailfile::ValueOf(str, mailfile::kFrom));
  auto delimiter = [](char c) { return c == '@' || c == '.'; };
  std::size_t begin = 0;
  while (begin < address.size() && delimiter(address[begin])) ++begin;
  std::size_t end = begin;
  while (end < address.size() && !delimiter(address[end])) ++end;
  return address.substr(begin, end - begin);
}

std::string_view ToValue(std::string_view str) {
  return mailfile::AngleAddress(mailfile::ValueOf(str, mailfile::kTo));
}

std::string_view RFC822Value(std::string_view str) {
  if (mailfile::IsHeader(str, mailfile::kFrom)) return FromValue(str);
  if (mailfile::IsHeader(str, mailfile::kTo)) return ToValue(str);
  return mailfile::ValueStart(str);
}

}  // namespace

std::string GetRFC822(std::string_view str) {
  return std::string(RFC822Value(str));
}

namespace {

// Adds the subject line of an entry, after the rules of output_line.h: a
// subject that begins like an end line gets a blank in front, or a reader
// that tests the line would end the entry there and take its body for
// commands. The BBS reads the title whole but the rest of a long one as
// a body line, whose pieces it tests.
// It is cut to what the BBS keeps of a title, on a character boundary
// when it is UTF-8: the rest of a longer one would spill into the body.
void AddSubject(std::string& entry, const dos::Line& line) {
  std::size_t begin = entry.size();
  mailfile::AddEntryHead(
      entry, mailfile::ValueOf(line.text, mailfile::kSubject), line.plain);
  std::string_view title(entry.data() + begin, entry.size() - begin);
  entry.resize(begin + mailfile::TitleCut(title));
  entry.append("\r\n"sv);
}

// Ends the send line that stands in entry from begin on, after the rules
// of output_line.h; most need nothing. It holds no NUL, CR or Ctrl-Z: the
// calls come without them, and a station call with one makes no entries.
void EndSendLine(std::string& entry, std::size_t begin) {
  std::string_view line(entry.data() + begin, entry.size() - begin);
  if (!mailfile::EntryLinePlain(line, true)) {
    std::string as_built(line);
    entry.resize(begin);
    mailfile::AddEntryHead(entry, as_built);
  }
  entry.append("\r\n"sv);
}

// Appends the pieces to out in one growth of it and a copy of each, where
// appending them one by one costs a call of its own for each.
void AppendPieces(std::string& out,
                  std::initializer_list<std::string_view> pieces) {
  std::size_t at = out.size();
  std::size_t size = at;
  for (std::string_view piece : pieces) size += piece.size();
  out.resize(size);
  for (std::string_view piece : pieces) {
    if (!piece.empty())
      std::memcpy(out.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
}

// Adds the send line and the subject line of an entry: in one piece where
// both go as they stand, as most do.
void AddHead(std::string& entry, std::string_view to, std::string_view sender,
             const dos::Line& subject) {
  constexpr std::string_view kSp = "SP ", kFrom = " < ", kCrLf = "\r\n";
  std::string_view title = mailfile::ValueOf(subject.text, mailfile::kSubject);
  // A send line that fits in the BBS's first piece begins with "SP ", and
  // its calls hold none of the bytes that go.
  if (kSp.size() + to.size() + kFrom.size() + sender.size() <=
          mailfile::kBbsPiece &&
      mailfile::EntryLinePlain(title, subject.plain)) {
    title = title.substr(0, mailfile::TitleCut(title));
    AppendPieces(entry, {kSp, to, kFrom, sender, kCrLf, title, kCrLf});
    return;
  }
  std::size_t send_line = entry.size();
  entry.append(kSp).append(to).append(kFrom).append(sender);
  EndSendLine(entry, send_line);
  AddSubject(entry, subject);
}

// Adds a body line: as it stands, after one cheap test, unless the BBS
// would take part of it for structure (see output_line.h). A long line
// comes in pieces, which pieces carries from one to the next.
void AddBodyLine(std::string& entry, const dos::Line& line,
                 std::optional<mailfile::LineInPieces>& pieces) {
  if (line.more || line.tail) {
    if (!line.tail) pieces.emplace(true);
    pieces->Add(entry, line.text, !line.more);
    if (!line.more) entry.append("\r\n"sv);
  } else if (mailfile::EntryLinePlain(line.text, line.plain)) {
    dos::AddLine(entry, line);
  } else {
    mailfile::AddEntryLine(entry, line.text);
    entry.append("\r\n"sv);
  }
}

// An end line, closed by its line end or standing last in a file at rest:
// in a file still being written it may be the front of a longer line.
// The rest of a long line is no line of its own.
bool IsEnd(dos::TextReader& in, const dos::Line& line) {
  return !line.tail && mailfile::IsEndLine(line.text, line.stray) &&
         (line.ended || in.AtRest());
}

// Why the BBS would drop every entry with the station call as sender;
// empty when it takes them, or senders come from the From: lines.
std::string MycallFault(const char* sender_mc) {
  if (!sender_mc) return {};
  std::string_view why = mailfile::StationCallFault(sender_mc);
  if (why.empty()) return {};
  return ("MYCALL " + Shown(sender_mc) +
          " cannot be taken by the BBS as sender: ")
      .append(why);
}

// A message set aside for the BBS's sake: its field, the value and why.
// Built in place, as every message of a file may be one; what it shares
// with the others of its kind is kept once.
dos::AsideWhy Refused(std::string_view field, std::string_view value,
                      std::string_view why) {
  constexpr std::string_view kFront = "message whose ";
  constexpr std::string_view kTake = " the BBS cannot take (";
  dos::AsideWhy w;
  // Room for the value shown as most are, without a byte that needs \xNN.
  w.one.reserve(kFront.size() + field.size() +
                std::min<std::size_t>(value.size(), 40) + 6 + kTake.size() +
                why.size() + 1);
  w.one.append(kFront).append(field).append(" ");
  AppendShown(w.one, value);
  w.one.append(kTake).append(why).append(")");
  w.many = "messages the BBS cannot take";
  w.detail = dos::Lasting({field, " ", why});
  w.status = kMailLeft;
  return w;
}

// Why the BBS would drop the entry with this addressee and sender, as the
// send line carries them; none when it takes it.
std::optional<dos::AsideWhy> Unfit(const mailfile::SendLineField& to,
                                   const mailfile::SendLineField& sender) {
  if (!to.fault.empty()) return Refused("addressee", to.call, to.fault);
  if (!sender.fault.empty()) {
    return Refused("sender", sender.call, sender.fault);
  }
  return std::nullopt;
}

// A message that lacks a header line the entry needs: "Subject:", or
// "To:" above it (one without an addressee would be stored for nobody).
dos::AsideWhy Without(std::string_view header) {
  dos::AsideWhy w;
  w.one = "message without " + std::string(header) + " line";
  w.many = dos::Lasting({"messages without ", header, " line"});
  w.status = kMailLeft;
  return w;
}

// Reads a message's header lines up to its "Subject:" line, noting To: and
// From:. The line the scan begins with is never taken for an end line, so
// of two end lines in a row the second opens a message.
Scan ScanHeader(dos::TextReader& in, dos::Line& line, Message& m) {
  for (bool first = true;; first = false) {
    if (!first) {
      if (!in.Next(line)) return Scan::kEnd;
      if (IsEnd(in, line)) return Scan::kEndLine;
      if (line.tail) continue;  // a header is told by its line's front
    }
    if (line.text.empty()) continue;
    m.blank = false;
    // One look at the first letter tells most lines from the three.
    switch (LowerAscii(line.text.front())) {
      case 's':
        if (mailfile::IsHeader(line.text, mailfile::kSubject))
          return Scan::kSubject;
        break;
      case 't':
        if (mailfile::IsHeader(line.text, mailfile::kTo)) {
          m.to.assign(ToValue(line.text));
          m.has_to = true;
        }
        break;
      case 'f':
        if (mailfile::IsHeader(line.text, mailfile::kFrom)) {
          m.fr.assign(FromValue(line.text));
          m.has_fr = true;
        }
        break;
      default:
        break;
    }
  }
}

// Copies the body lines in front that go as they stand, most of them a
// run at a time: up to the next '/', then the line that holds it when it
// needs no change either. An end line is never plain, so it stops there,
// as does a line with a byte that needs a look or one not buffered whole:
// the run behind such a line cannot begin before it.
void CopyPlainLines(dos::TextReader& in, dos::Delivery& out) {
  auto apart = [](std::string_view text) {
    return !mailfile::EntryLinePlain(text, true);
  };
  std::string& entry = out.Entry();
  for (;;) {
    entry.append(in.LinesWithout('/', '/').bytes);
    // A line that begins with '/' never goes as it stands: the end line,
    // as most are, or one the BBS would take for it.
    dos::TextReader::Run line;
    if (!in.NextBegins('/')) line = in.PlainLines(apart, 1);
    entry.append(line.bytes);
    out.Grow();
    if (line.lines == 0) return;
  }
}

// Adds the body lines up to the end line to the entry that out builds,
// which goes out in pieces as it grows; true when an end line stopped it
// (more messages may follow), false at the end of the text.
bool CopyBody(dos::TextReader& in, dos::Delivery& out) {
  dos::Line line;
  std::optional<mailfile::LineInPieces> pieces;
  for (;;) {
    CopyPlainLines(in, out);
    if (!in.Next(line)) return false;
    if (IsEnd(in, line)) return true;
    AddBodyLine(out.Entry(), line, pieces);
    out.Grow();
  }
}

// Passes over the rest of a long line whose front was line.
void SkipRest(dos::TextReader& in, dos::Line& line) {
  while (line.more && in.Next(line)) {
  }
}

void Stop(dos::Outcome& o, std::uint64_t rest, std::string reason,
          int status = kMailLeft) {
  o.stopped = true;
  o.rest = rest;
  o.status = status;
  o.reason = std::move(reason);
}

// A last message without end line, in a file that its writer may still be
// writing: kept for the next run without a word, as it is not mail yet.
void HoldBack(dos::Outcome& o, std::uint64_t rest) {
  o.stopped = o.held_back = true;
  o.rest = rest;
}

// Why the entries could not be written: the spool file, its lock, the
// set-aside file, or the progress record that must stand before they are
// written to.
std::string WriteFailure(const dos::Delivery& out, std::string_view outfile,
                         int err);

// The messages of a claimed file on their way: read from in, their
// entries and the messages set aside put to out, for the spool file
// outfile; o says how the pass ends.
struct Converting {
  dos::TextReader& in;
  dos::Delivery& out;
  std::string_view outfile;
  dos::Outcome& o;
};

// Puts the message from begin up to where the input stands aside, whole;
// ended: with its end line. False when the conversion stops there, as
// c.o says.
bool PutAside(Converting& c, std::uint64_t begin, bool ended,
              dos::AsideWhy why) {
  if (!c.out.can_set_aside()) {
    Stop(c.o, begin,
         why.one + ": not set aside, as the file is its own set-aside file");
    return false;
  }
  if (int err = c.out.SetAside(begin, c.in.offset(), ended, std::move(why),
                               c.in.Since(begin))) {
    Stop(c.o, c.out.done(), WriteFailure(c.out, c.outfile, err));
    return false;
  }
  return true;
}

// Sets the message that begins at begin aside, whole: it runs to behind
// its end line, where converting goes on. False when the conversion stops
// there.
bool SetAside(Converting& c, std::uint64_t begin, dos::AsideWhy why) {
  dos::Line line;
  bool ended = false;
  // Only a line with a '/' can be its end line: the others are passed
  // over a run at a time.
  while (!ended && (c.in.LinesWithout('/', '/'), c.in.Next(line))) {
    ended = IsEnd(c.in, line);
  }
  // A read error keeps it with what follows.
  if (c.in.error() != 0) return false;
  // Whole only once its end line is there, or its file is at rest.
  if (!ended && !c.in.AtRest()) {
    HoldBack(c.o, begin);
    return false;
  }
  return PutAside(c, begin, ended, std::move(why)) && ended;
}

// How long a foreign lock is waited for, as the lines tell it.
std::string WaitTime() { return dos::Shown(dos::TheLockPolicy().wait); }

// The reason of a conversion stopped by the BBS's lock.
std::string Locked(std::string_view outfile, const std::string& lock) {
  return "spool file " + std::string(outfile) +
         " locked by the BBS: " + dos::BaseName(lock) + " stayed for " +
         WaitTime();
}

std::string WriteFailure(const dos::Delivery& out, std::string_view outfile,
                         int err) {
  using Of = dos::WriteFailure::Of;
  const dos::WriteFailure f = out.Failure(err);
  switch (f.of) {
    case Of::kRecord:
      return Why("cannot write progress record " + out.record_name(), f.err);
    case Of::kAside:
    case Of::kAsideTurn:
      return out.aside_failure(f.err);
    case Of::kLockBusy:
      return Locked(outfile, out.lock());
    case Of::kLock:
      return Why("cannot lock spool file " + std::string(outfile), f.err);
    case Of::kOutput:
      break;
  }
  return Why("cannot write spool file " + std::string(outfile), f.err);
}

// Converts the messages of in into entries put to out, stopping at the
// first one that cannot be converted; one ended without "Subject:" line,
// or one the BBS would drop, is set aside on the way.
void ConvertMessages(dos::TextReader& in, dos::Delivery& out,
                     std::string_view outfile, const char* sender_mc,
                     dos::Outcome& o) {
  Converting c{in, out, outfile, o};
  dos::Line line;
  Message m;
  // The calls as the send line carries them, where they differ from the
  // values.
  std::string to_room, sender_room;
  // A missing sender reads "(null)", a call the BBS takes: the message
  // still reaches its reader.
  constexpr std::string_view kNull = "(null)";
  const mailfile::SendLineField station{
      sender_mc ? sender_mc : "",
      sender_mc ? mailfile::SenderFault(sender_mc) : std::string_view()};
  const mailfile::SendLineField null{kNull, mailfile::SenderFault(kNull)};
  const std::string mycall_fault = MycallFault(sender_mc);
  bool more = in.Next(line);
  while (more) {
    std::uint64_t begin = line.offset;
    m.Clear();
    Scan scan = ScanHeader(in, line, m);
    // Empty lines behind the last message are no message; a read error is
    // told by the caller.
    if (scan == Scan::kEnd && (m.blank || in.error() != 0)) break;
    if (!mycall_fault.empty()) {
      // No fault of the message: all of them wait for MYCALL mended,
      // untouched, those that would be set aside too.
      Stop(o, begin, mycall_fault);
      break;
    }
    if (scan == Scan::kEnd) {
      if (!in.AtRest()) {
        HoldBack(o, begin);
        break;
      }
      // In a file at rest the end of the text ends it like an end line:
      // left in the file, it would merge with the mail appended next.
    }
    if (scan != Scan::kSubject) {
      // Set aside up to its end, so that the mail behind it goes on.
      bool ended = scan == Scan::kEndLine;
      if (!PutAside(c, begin, ended, Without(mailfile::kSubject))) return;
      if (!ended) break;
      more = in.Next(line);
      continue;
    }
    if (!m.has_to) {
      if (!SetAside(c, begin, Without(mailfile::kTo))) break;
      more = in.Next(line);
      continue;
    }
    const mailfile::SendLineField to =
        mailfile::SendLineAddressee(m.to, to_room);
    const mailfile::SendLineField sender =
        sender_mc  ? station
        : m.has_fr ? mailfile::SendLineSender(m.fr, sender_room)
                   : null;
    if (std::optional<dos::AsideWhy> why = Unfit(to, sender)) {
      // The BBS would drop it without a word.
      if (!SetAside(c, begin, std::move(*why))) break;
      more = in.Next(line);
      continue;
    }
    // Built in place behind the entries gathered for the next write.
    std::string& entry = out.Entry();
    AddHead(entry, to.call, sender.call,
            line);  // the BBS keeps the title's front
    SkipRest(in, line);
    more = in.error() == 0 && CopyBody(in, out);
    entry.append("/EX\r\n"sv);
    if (in.error() != 0) {
      out.Discard();  // never write an entry cut short
      break;
    }
    if (!more && !in.AtRest()) {
      out.Discard();
      HoldBack(o, begin);
      break;
    }
    if (int err = out.Commit(in.offset())) {
      Stop(o, out.done(), WriteFailure(out, outfile, err));
      return;
    }
    more = more && in.Next(line);
  }
}

// One pass over a claimed file: its entries go to out, written whole
// before it returns, and o says where the unconverted mail begins.
dos::Outcome Convert(dos::TextReader& in, dos::Delivery& out,
                     std::string_view outfile, const char* sender_mc) {
  dos::Outcome o;
  bool no_memory = false;
  // The wait for a writer at the end of the file is no time to keep the
  // BBS waiting too; out is this pass's alone.
  in.BeforeLooking([&out] { out.LetGo(); });
  in.InPieces();  // memory stays bounded whatever the length of a line
  struct Unhook {
    dos::TextReader& in;
    ~Unhook() { in.BeforeLooking(nullptr); }
  } unhook{in};
  try {
    ConvertMessages(in, out, outfile, sender_mc, o);
  } catch (const std::bad_alloc&) {
    out.Discard();  // whole entries only
    no_memory = true;
  }
  // The entries gathered before a failure go out first, so the rest
  // begins behind them. A failed write overrides the reason: its messages
  // come earlier.
  if (int err = out.Flush()) {
    Stop(o, out.done(), WriteFailure(out, outfile, err),
         no_memory ? kNoMemory : kMailLeft);
  } else if (no_memory) {
    Stop(o, out.done(), "not enough memory", kNoMemory);
  } else if (in.error() != 0) {
    // A read error from here on keeps none of what follows.
    Stop(o, out.done(), Why("cannot read", in.error()));
  } else if (o.stopped && o.rest < out.done()) {
    // Stopped at a message that could not be set aside, behind entries
    // gathered then: they stand now, and the rest begins behind them.
    o.rest = out.done();
  }
  return o;
}

// What shapes the entries besides the input: the spool file and the
// sender. A progress record made with other ones is not this conversion's.
// A station call that is no call makes no entries, and is left out: the
// record stays small whatever stands in MYCALL.
std::string Key(std::string_view outfile, const char* sender_mc) {
  std::string key = "bbspost\n";
  key.append(outfile).append("\n");
  if (!sender_mc) return key.append("From:");
  if (!MycallFault(sender_mc).empty()) return key.append("MYCALL no call");
  return key.append("MYCALL ").append(sender_mc);
}

}  // namespace

namespace {

using dos::SpoolDir;

// What one pass over the control file is for.
struct ControlPass {
  const SpoolDir* spool = nullptr;  // none: opened for the one conversion
  bool interrupted_only = false;    // the first: what killed runs left
  // Inputs the first pass stopped at, with the status they call for: 0
  // for one whose unfinished last message waits for its writer.
  std::map<std::string, int> stopped;
  // Spool files with a conversion into them that stays unfinished until
  // the next run: no other entries may come between its own.
  std::set<std::string> unfinished;
  // Locks that the BBS held for the whole wait: their spool files are left
  // alone for the rest of the run.
  std::set<std::string> locked;
  // Turns on spool files that another run held for the whole wait:
  // likewise.
  std::set<std::string> turn_held;
};

// The conversion that a control line names: its input, and the spool
// file its entries go to, with the BBS's lock and the runs' turn on it.
struct Target {
  std::string name;     // the input's DOS name
  std::string outfile;  // the spool file's DOS name
  // Resolved once per file, not once per message; a spool name with a NUL
  // names no file, and writing to it fails.
  std::string path;
  std::string lock;  // none: ""
  std::string turn;  // runs that write spool files of one lock share it
  const char* sender_mc = nullptr;  // the sender of every entry, if any
  int unusable = 0;                 // why the spool directory cannot be used
};

Target TargetOf(std::string name, std::string_view spool, const char* mc,
                Field mod, Field mod2, const SpoolDir& dir) {
  Target t;
  t.name = std::move(name);
  t.outfile = SpoolName(mod2);
  t.path = dir.PathOf(spool);
  t.lock = dos::TheLockPolicy().off ? "" : dos::LockName(t.path);
  t.turn = dos::TurnName(t.lock.empty() ? t.path : t.lock);
  t.sender_mc = mod && EqualsNoCase(*mod, "MYCALL") && mc && *mc ? mc : nullptr;
  t.unusable = dir.error();
  return t;
}

// Why the conversion of t waits for a later run; empty when it goes on
// now.
std::string Blocked(const Target& t, const ControlPass& pass) {
  std::string spool = "spool file " + t.outfile;
  if (pass.unfinished.contains(t.path)) {
    return "waits for an unfinished conversion into " + spool;
  }
  // The BBS would take the file itself for its lock.
  if (!t.lock.empty() && t.lock == t.path) {
    return spool + " has the name of its lock";
  }
  if (pass.locked.contains(t.lock)) {
    return "waits for " + spool + ", locked by the BBS";
  }
  if (pass.turn_held.contains(t.turn)) {
    return "waits for " + spool + ", in the turn of another run";
  }
  return {};
}

// Converts what waits under t's input, in the first pass only what an
// interrupted run left of it, and notes in pass what the conversions
// behind it must wait for.
dos::Drained ConvertInput(const Target& t, ControlPass& pass) {
  dos::Job job;
  job.program = "bbspost";
  job.name = t.name;
  job.what = "converted";
  job.undone = "unconverted";
  job.tell_rest = true;
  job.out.path = t.path;
  job.out.unusable = t.unusable;
  job.out.lock = t.lock;
  job.out.head = "SP ";
  job.out.reopen = true;
  job.out.progress.key = Key(t.outfile, t.sender_mc);
  job.interrupted_only = pass.interrupted_only;
  job.turn = t.path.empty() ? "" : t.turn;
  job.output_name = "spool file " + t.outfile;
  bool busy = false, stale = false;
  job.convert = [&](dos::TextReader& in, dos::Delivery& out) {
    dos::Outcome o = Convert(in, out, t.outfile, t.sender_mc);
    busy = busy || out.Failure(0).of == dos::WriteFailure::Of::kLockBusy;
    stale = stale || out.removed_stale_lock();
    return o;
  };
  dos::Drained d = dos::Drain(job);
  // Another run at work on the input does the job.
  if (d.busy) return d;
  if (d.status == kNoMemory) NeMem();
  if (stale) {
    Report(t.name, "removed the lock " + dos::LockName(t.outfile) +
                       " of spool file " + t.outfile + ", older than " +
                       std::to_string(dos::TheLockPolicy().stale.count()) +
                       " s, as the BBS does");
  }
  if (d.unfinished) pass.unfinished.insert(t.path);
  if (busy) pass.locked.insert(t.lock);
  if (d.turn_busy) pass.turn_held.insert(t.turn);
  return d;
}

// The first pass: what an interrupted run left of t's conversion is
// finished. Where it stops, the second pass leaves the input; what keeps
// it from going on is told there.
int FinishInterrupted(const Target& t, ControlPass& pass) {
  if (!Blocked(t, pass).empty()) return kMailLeft;
  dos::Drained d = ConvertInput(t, pass);
  if (d.busy) return 0;
  if (d.stopped) pass.stopped[t.name] = d.status == 0 ? 0 : kMailLeft;
  return d.status == 0 ? 0 : kMailLeft;
}

// The second pass: t's conversion, of all that waits.
int ConvertNow(const Target& t, ControlPass& pass) {
  // Once what interrupted runs left is finished, a lock that one of them
  // left goes, with its turn: what was written under it is settled now. A
  // run at work in its turn sees to it itself.
  if (!t.lock.empty() && !pass.unfinished.contains(t.path) &&
      dos::MaybeStale(t.lock)) {
    dos::RunLock free;
    if (free.Take(t.turn, std::chrono::milliseconds{0}) == 0) {
      dos::ClearStaleLock(t.lock);
    }
  }
  // Stopped in the first pass already, and told of then.
  if (auto it = pass.stopped.find(t.name); it != pass.stopped.end()) {
    return it->second;
  }
  if (std::string why = Blocked(t, pass); !why.empty()) {
    Report(t.name, why);
    return kMailLeft;
  }
  dos::Drained d = ConvertInput(t, pass);
  if (d.busy) return 0;
  return d.status == 0 ? 0 : kMailLeft;
}

int Conversion(Field infile, const char* mc, Field mod, Field mod2,
               ControlPass& pass) {
  if (!infile) return 0;
  std::string name(*infile);
  std::string_view spool = mod2 && !mod2->empty() ? *mod2 : "mail.in";
  if (!IsSpoolName(spool)) {
    if (!pass.interrupted_only) {  // told once, in the second pass
      Report(name, "spool file name \"" + std::string(spool) +
                       "\" is no name of a file in \\pktspool\\");
    }
    return kMailLeft;
  }
  std::optional<SpoolDir> own;
  const SpoolDir& dir = pass.spool ? *pass.spool : own.emplace();
  Target t = TargetOf(std::move(name), spool, mc, mod, mod2, dir);
  return pass.interrupted_only ? FinishInterrupted(t, pass)
                               : ConvertNow(t, pass);
}

// Reads one control line of set and runs its conversion, or, with
// interrupted_only, finishes what an interrupted run left of it.
int ControlLine(dos::TextReader& set, const char* mc, ControlPass& pass) {
  dos::Line str;
  if (!set.Next(str)) return -1;
  std::string buf(str.text);
  ControlFields c = SplitControlLine(buf);
  return Conversion(c.infile, mc, c.mod, c.mod2, pass);
}

// One pass over the control file; returns its status, or -1 when the file
// cannot be read or trusted.
int RunPass(const char* mc, ControlPass& pass) {
  dos::TextReader set;
  if (int err = set.Open(dos::ResolvePath("BBSPOST.DAT").value())) {
    if (err != ENOENT) Report("BBSPOST.DAT", Why("cannot read", err));
    return -1;
  }
  if (std::string why = Untrusted(set); !why.empty()) {
    Report("BBSPOST.DAT", why);
    return -1;
  }
  int status = 0;
  try {
    for (int rc; (rc = ControlLine(set, mc, pass)) != -1;) {
      if (rc != 0) status = rc;
    }
  } catch (const std::bad_alloc&) {
    NeMem();
  }
  if (set.error() != 0) {
    Report("BBSPOST.DAT", Why("cannot read", set.error()));
    return -1;
  }
  return status;
}

}  // namespace

int FileConv(Field infile, const char* mc, Field mod, Field mod2) {
  dos::ForgetListings();  // each call stands for a run of its own
  ControlPass pass;
  return Conversion(infile, mc, mod, mod2, pass);
}

int GetSetFile(dos::TextReader& set, const char* mc) {
  dos::ForgetListings();  // each call stands for a run of its own
  ControlPass pass;
  return ControlLine(set, mc, pass);
}

int PostAll(const char* mc) {
  dos::ForgetListings();
  SpoolDir spool;
  // Conversions that a killed run left go first: their entries belong in
  // a spool file before those of mail that came in since.
  ControlPass pass;
  pass.spool = &spool;
  pass.interrupted_only = true;
  int first = RunPass(mc, pass);
  if (first < 0) return 2;
  pass.interrupted_only = false;
  int status = RunPass(mc, pass);
  if (status < 0) return 2;
  return status != 0 ? status : first;
}

#ifndef NO_MAIN  // in-process drivers (fuzzers) bring their own
constexpr std::string_view kUsage =
    "usage: bbspost [--help | --version]\n"
    "Converts the mail exchange files that BBSPOST.DAT in the current\n"
    "directory names into BBS entries in the spool files of \\pktspool\\ on\n"
    "$DOSDRIVE, with $MYCALL as the station's call. Other arguments are\n"
    "ignored. See bbspost(1).\n";

int main(int argc, char** argv) {
  if (std::optional<int> status =
          cli::HelpOrVersion(argc, argv, "bbspost", kUsage, /*failed=*/2)) {
    return *status;
  }
  // Past a file size limit a write fails like one on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  return PostAll(std::getenv("MYCALL"));
}
#endif
