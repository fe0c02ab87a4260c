// bbspost: turns the mail exchange files named in BBSPOST.DAT into BBS
// "SP" entries appended to spool files in \pktspool\ of the current drive.
//
// Every message ends up exactly once either in its spool file or in what
// is left of its input: a file converted to its end is deleted, a file
// whose conversion stopped keeps exactly its unconverted rest.

#include "bbspost.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "ascii.h"
#include "dos_path.h"
#include "durable.h"
#include "mailfile.h"
#include "report.h"
#include "rest_file.h"
#include "text_append.h"
#include "text_reader.h"

namespace {

// The header values of the message being converted. Each message starts
// empty, so no value of one message can reach the entry of another.
struct Message {
  std::optional<std::string> to;
  std::optional<std::string> fr;
  bool blank = true;  // nothing but empty lines so far
};

enum class Scan { kSubject, kEndLine, kEnd };

void Report(std::string_view infile, std::string_view what) {
  Say(Complaint("bbspost", infile, what));
}

// strtok's rule: delimiters before a field are skipped, so an empty field
// is no field and the ones behind it move forward.
Field NextToken(std::string_view& rest, std::string_view delims) {
  std::size_t begin = rest.find_first_not_of(delims);
  if (begin == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  std::size_t end = rest.find_first_of(delims, begin);
  std::string_view token = rest.substr(begin, end - begin);
  rest =
      end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return token;
}

}  // namespace

[[noreturn]] void NeMem() {
  std::fputs("Not enough Memory\n", stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

// The value of a To:, From: or Subject: line. To: and Subject: give the
// rest of the line; From: gives the text up to the first '@' or '.', so
// "From: call2@host2" names the sender call2.
std::string GetRFC822(std::string_view str) {
  std::string_view value = mailfile::ValueStart(str);
  if (mailfile::IsHeader(str, mailfile::kFrom)) {
    Field token = NextToken(value, "@.");
    return std::string(token.value_or(""));
  }
  return std::string(value);
}

namespace {

// The subject line of an entry. A subject that reads as an end line gets a
// blank in front, or the entry would end at its subject line and its body
// would reach the BBS as commands.
std::string EntrySubject(std::string_view str) {
  std::string subject = GetRFC822(str);
  if (mailfile::IsEndLine(subject)) subject.insert(0, 1, ' ');
  return subject;
}

// Reads a message's header lines up to its "Subject:" line, noting To: and
// From:. The line the scan begins with is never taken for an end line, so
// of two end lines in a row the second opens a message.
Scan ScanHeader(dos::TextReader& in, dos::Line& line, Message& m) {
  for (bool first = true;; first = false) {
    if (!first) {
      if (!in.Next(line)) return Scan::kEnd;
      if (mailfile::IsEndLine(line.text)) return Scan::kEndLine;
    }
    if (!line.text.empty()) m.blank = false;
    if (mailfile::IsHeader(line.text, mailfile::kSubject))
      return Scan::kSubject;
    if (mailfile::IsHeader(line.text, mailfile::kTo)) {
      m.to = GetRFC822(line.text);
    } else if (mailfile::IsHeader(line.text, mailfile::kFrom)) {
      m.fr = GetRFC822(line.text);
    }
  }
}

// Adds the body lines up to the end line to entry; true when an end line
// stopped it (more messages may follow), false at the end of the text.
bool CopyBody(dos::TextReader& in, std::string& entry) {
  dos::Line line;
  while (in.Next(line)) {
    if (mailfile::IsEndLine(line.text)) return true;
    dos::AddLine(entry, line.text);
  }
  return false;
}

// How the conversion of one file ended.
struct Outcome {
  bool wrote = false;            // entries went to the spool file
  std::uint64_t rest = 0;        // where the unconverted mail begins
  std::string reason;            // why it stopped early; empty when it did not
  std::uint64_t spool_from = 0;  // spool length before the first entry
  std::uint64_t spool_to = 0;    // and behind the last one
};

int AppendEntry(const std::optional<std::string>& out_path,
                std::string_view entry, Outcome& o) {
  if (!out_path) return EINVAL;  // a spool name with a NUL names no file
  dos::TextAppender out;
  std::optional<std::uint64_t> known_end;
  if (o.wrote) known_end = o.spool_to;
  // The first open of a conversion also drops half an entry that a run
  // killed in the middle of a write may have left.
  if (int err = out.Open(*out_path, known_end, "SP ")) return err;
  std::uint64_t before = out.length();
  if (int err = out.Append(entry)) return err;
  // Only entries that follow each other unchanged can be taken back; when
  // the spool was taken up in between, the earlier ones are gone already.
  if (!o.wrote || before != o.spool_to) o.spool_from = before;
  o.spool_to = out.length();
  o.wrote = true;
  return out.Close();
}

// Converts the messages of in into out_path, stopping at the first one
// that cannot be converted. o records the progress as it is made, so that
// it holds even when memory runs out halfway.
void ConvertMessages(dos::TextReader& in,
                     const std::optional<std::string>& out_path,
                     std::string_view outfile, const char* sender_mc,
                     Outcome& o) {
  std::string entry;
  dos::Line line;
  bool more = in.Next(line);
  while (more) {
    o.rest = line.offset;
    Message m;
    Scan scan = ScanHeader(in, line, m);
    if (scan == Scan::kEnd) {
      // Empty lines behind the last message are no message.
      if (!m.blank) o.reason = "incomplete last message";
      break;
    }
    if (scan == Scan::kEndLine) {
      o.reason = "message without Subject: line";
      break;
    }
    entry.assign("SP ");
    entry.append(m.to ? *m.to : "(null)").append(" < ");
    dos::AddLine(entry, sender_mc ? std::string_view(sender_mc)
                                  : (m.fr ? *m.fr : "(null)"));
    dos::AddLine(entry, EntrySubject(line.text));
    more = CopyBody(in, entry);
    dos::AddLine(entry, "/EX");
    if (in.error() != 0) break;  // never write an entry cut short
    if (int err = AppendEntry(out_path, entry, o)) {
      o.reason = Why("cannot write spool file " + std::string(outfile), err);
      break;
    }
    o.rest = in.offset();  // a read error from here on keeps none of it
    more = more && in.Next(line);
  }
  if (in.error() != 0) o.reason = Why("cannot read", in.error());
}

// When the input cannot be settled, the entries of this conversion are
// taken back out of the spool file, so its messages stay once, in the
// input. Says how that went, for the end of the report line.
std::string TakeBackEntries(const std::optional<std::string>& out_path,
                            const Outcome& o) {
  if (!o.wrote) return "";
  if (int err = dos::TakeBack(*out_path, o.spool_from, o.spool_to)) {
    return Why("; cannot take the entries back", err) +
           ", they will be converted again";
  }
  return "; the entries were taken back, the file is kept as it was";
}

// Leaves the input as the outcome says: deleted when nothing is left in
// it, else cut down to its unconverted rest. The spool file is flushed
// first, so no converted message is lost in a crash.
bool SettleInput(std::string_view infile, const std::string& in_path,
                 const std::optional<std::string>& out_path, const Outcome& o) {
  if (o.wrote) {
    if (int err = dos::SyncFile(*out_path)) {
      Report(infile, Why("cannot flush spool file", err) +
                         TakeBackEntries(out_path, o));
      return false;
    }
  }
  if (o.reason.empty()) {
    int err = dos::RemoveHandled(in_path);
    if (err == 0 || err == ENOENT) return true;  // gone is what we want
    Report(infile, Why("cannot delete converted file", err) +
                       TakeBackEntries(out_path, o));
    return false;
  }
  std::string what = o.reason;
  if (o.wrote) {
    if (int err = dos::KeepRest(in_path, o.rest)) {
      what += "; " + Why("cannot cut the converted messages off", err);
      // A file that vanished took its rest along: the entries are the only
      // copy of what was converted, so they stay.
      Report(infile,
             err == ENOENT ? what : what + TakeBackEntries(out_path, o));
      return false;
    }
  }
  Report(infile, what + "; unconverted mail kept in the file");
  return false;
}

}  // namespace

int FileConv(Field infile, const char* mc, Field mod, Field mod2) {
  if (!infile) return 0;
  std::optional<std::string> in_path = dos::ResolvePath(*infile);
  if (!in_path) return 0;  // a name with a NUL names no file
  dos::TextReader in;
  if (int err = in.Open(*in_path)) {
    if (err == ENOENT || err == ENOTDIR) return 0;  // no mail queued
    Report(*infile, Why("cannot read", err));
    return kMailLeft;
  }
  std::string outfile = "\\pktspool\\";
  outfile.append(mod2 && !mod2->empty() ? *mod2 : "mail.in");
  // Resolved once per file, not once per message.
  std::optional<std::string> out_path = dos::ResolvePath(outfile);
  const char* sender_mc =
      mod && EqualsNoCase(*mod, "MYCALL") && mc && *mc ? mc : nullptr;
  Outcome o;
  try {
    ConvertMessages(in, out_path, outfile, sender_mc, o);
  } catch (const std::bad_alloc&) {
    o.reason = "not enough memory";
    SettleInput(*infile, *in_path, out_path, o);
    NeMem();
  }
  return SettleInput(*infile, *in_path, out_path, o) ? 0 : kMailLeft;
}

int GetSetFile(dos::TextReader& set, const char* mc) {
  dos::Line str;
  if (!set.Next(str)) return -1;
  std::string buf(str.text);
  std::string_view rest = buf;
  Field infile = NextToken(rest, ",");
  Field mod = NextToken(rest, ",");
  Field mod2 = rest.empty() ? Field() : Field(rest);  // commas belong to it
  return FileConv(infile, mc, mod, mod2);
}

int PostAll(const char* mc) {
  dos::TextReader set;
  if (int err = set.Open(dos::ResolvePath("BBSPOST.DAT").value())) {
    if (err != ENOENT) Report("BBSPOST.DAT", Why("cannot read", err));
    return 2;
  }
  int status = 0;
  try {
    for (int rc; (rc = GetSetFile(set, mc)) != -1;) {
      if (rc != 0) status = rc;
    }
  } catch (const std::bad_alloc&) {
    NeMem();
  }
  if (set.error() != 0) {
    Report("BBSPOST.DAT", Why("cannot read", set.error()));
    return 2;
  }
  return status;
}

#ifndef NO_MAIN  // in-process drivers (fuzzers) bring their own
int main(int, char**) {
  // Past a file size limit a write fails like one on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  return PostAll(std::getenv("MYCALL"));
}
#endif
