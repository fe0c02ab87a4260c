// Fuzzes the conversion of one mail exchange file by bbspost, in-process
// on a scratch station. The oracle splits the file into messages by a
// model of the format: every message must stand exactly once, in order,
// either as an entry in the spool file, set aside in "A.BAD" or in what is
// left of the file, and the spool file must hold exactly the entries the
// model predicts. The model of the BBS import reads each entry back whole,
// one pass each.
//
// Input: two option bytes, then the bytes of the file "A.OUT".
//   byte 0: bits 0-1 mod, bits 2-3 mod2, bits 4-5 MYCALL,
//           bit 6 no spool directory
//   byte 1: bits 0-2 what the spool file "mail.in" holds beforehand
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbs_model.h"
#include "bbspost.h"
#include "inbox.h"
#include "mail_model.h"
#include "message_count.h"
#include "scratch_dir.h"

namespace {

using dos::kMailLeft;
using model::Line;

// The spool file "mail.in" before the run; none for option 0.
constexpr model::Earlier kEarlier[] = {
    {"", ""},
    {"", ""},
    {"SP OLD < X\r\nold\r\n/EX\r\n", "SP OLD < X\r\nold\r\n/EX\r\n"},
    {"SP OLD < X\r\nold\r\n/EX\r\n\x1a\x1a", "SP OLD < X\r\nold\r\n/EX\r\n"},
    {"SP OLD < X\r\nold\r\n/EX\r\nSP HALF < Y\r\nha",
     "SP OLD < X\r\nold\r\n/EX\r\n"},
    {"SP HA", ""},
    {"SP OLD < X\r\nold\r\n/EX\r\nS", "SP OLD < X\r\nold\r\n/EX\r\n"},
    {"SP OLD < X\r\n/EX\r\nnot ours\r\n", "SP OLD < X\r\n/EX\r\nnot ours\r\n"},
};

struct Options {
  Field mod, mod2;
  const char* mc = nullptr;
  bool spool_dir = true;
  const model::Earlier* earlier = nullptr;  // no "mail.in" before the run
};

Options Choose(std::uint8_t a, std::uint8_t b) {
  static constexpr Field kMods[] = {std::nullopt, "MYCALL", "mycall", "OTHER"};
  static constexpr Field kMod2s[] = {std::nullopt, "", "MAIL.IN", "System.In"};
  static constexpr const char* kCalls[] = {nullptr, "MYSTN", "", "DB0XYZ"};
  Options o;
  o.mod = kMods[a & 3];
  o.mod2 = kMod2s[(a >> 2) & 3];
  o.mc = kCalls[(a >> 4) & 3];
  o.spool_dir = !(a & 0x40);
  if (o.spool_dir && (b & 7) != 0) o.earlier = &kEarlier[b & 7];
  return o;
}

// A message: its lines [first, last), then its end line unless the text
// ended first. It runs from its first line to the next end line; the
// first line itself is never taken for one.
struct Message {
  std::size_t first, last;
  bool closed;
};

bool AllEmpty(const std::vector<Line>& lines, const Message& m) {
  for (std::size_t i = m.first; i < m.last; ++i) {
    if (!lines[i].text.empty()) return false;
  }
  return true;
}

std::vector<Message> Split(const std::vector<Line>& lines) {
  std::vector<Message> messages;
  for (std::size_t first = 0; first < lines.size();) {
    std::size_t last = first + 1;
    while (last < lines.size() && !model::IsEnd(lines[last])) ++last;
    messages.push_back({first, last, last < lines.size()});
    first = last + 1;
  }
  // Empty lines behind the last message are no message.
  if (!messages.empty() && !messages.back().closed &&
      AllEmpty(lines, messages.back())) {
    messages.pop_back();
  }
  return messages;
}

// What stands between the last '<' and the first '>' behind it, when
// there are both.
std::string_view Address(std::string_view value) {
  std::size_t open = value.rfind('<');
  std::size_t close =
      open == std::string_view::npos ? open : value.find('>', open);
  if (close == std::string_view::npos) return value;
  return value.substr(open + 1, close - open - 1);
}

// From: names the text of its address up to the first '@' or '.', those
// standing first passed over.
std::string_view Sender(std::string_view value) {
  value = Address(value);
  std::size_t begin = value.find_first_not_of("@.");
  if (begin == std::string_view::npos) return {};
  return value.substr(begin, value.find_first_of("@.", begin) - begin);
}

// A call of 1 to 6 characters in one word, the BBS's measured limits.
bool Call(std::string_view s) {
  return !s.empty() && s.size() <= 6 &&
         s.find_first_of(" \t") == std::string_view::npos;
}

// A call without '.', then perhaps '@' and a route of at most 31
// characters in '.'-separated parts of 1 to 6, without another '@'; no
// '<' anywhere, as the BBS reads the sender from there.
bool Addressee(std::string_view to) {
  std::size_t at = to.find('@');
  std::string_view call = to.substr(0, at);
  if (!Call(call) || call.find('.') != std::string_view::npos) return false;
  if (to.find('<') != std::string_view::npos) return false;
  if (at == std::string_view::npos) return true;
  std::string_view route = to.substr(at + 1);
  if (route.size() > 31 ||
      route.find_first_of("@ \t") != std::string_view::npos) {
    return false;
  }
  for (std::size_t begin = 0;;) {
    std::size_t dot = std::min(route.find('.', begin), route.size());
    if (dot == begin || dot - begin > 6) return false;
    if (dot == route.size()) return true;
    begin = dot + 1;
  }
}

// A "To:" line stands above the Subject: line: else the message is for
// nobody, and set aside.
bool HasAddressee(const std::vector<Line>& lines, const Message& m,
                  std::size_t subject) {
  for (std::size_t i = m.first; i < subject; ++i) {
    if (model::IsHeader(lines[i].text, "To:")) return true;
  }
  return false;
}

// The entry of the message with an addressee, or none when the BBS could
// not take it.
std::optional<std::string> Entry(const std::vector<Line>& lines,
                                 const Message& m, std::size_t subject,
                                 const Options& o) {
  // As the send line carries them.
  std::optional<std::string> to, fr;
  for (std::size_t i = m.first; i < subject; ++i) {
    std::string_view text = lines[i].text;
    if (model::IsHeader(text, "To:")) {
      to = model::CallAsWritten(Address(model::Value(text)));
    } else if (model::IsHeader(text, "From:")) {
      fr = model::CallAsWritten(Sender(model::Value(text)));
    }
  }
  bool mine = o.mod && model::SameNoCase(*o.mod, "MYCALL") && o.mc && *o.mc;
  // A missing sender reads "(null)", which the BBS takes.
  std::string sender = mine ? o.mc : fr.value_or("(null)");
  if (!Addressee(to.value()) || !Call(sender)) return std::nullopt;
  std::string send = "SP ";
  send.append(*to).append(" < ").append(sender);
  std::string entry = model::EntryHead(send) + "\r\n";
  // The BBS keeps 60 bytes of a title; no UTF-8 character is cut.
  entry.append(
      model::Title(model::EntryHead(model::Value(lines[subject].text))));
  entry.append("\r\n");
  for (std::size_t i = subject + 1; i < m.last; ++i) {
    entry.append(model::EntryLine(lines[i].text)).append("\r\n");
  }
  return entry + "/EX\r\n";
}

struct Expected {
  std::vector<std::string> entries;
  std::string aside;                // the messages set aside, as they stand
  std::optional<std::size_t> rest;  // where the kept rest begins
  // Every message in is one of the entries or stands in the rest; the
  // oracle counts them (CheckInput).
};

// The reason of a message the BBS could not take: the rest of it, which
// names the addressee or sender and the fault, the oracle does not model.
constexpr std::string_view kUnfit = "message whose ";

// Set-aside bytes with the rest of each reason of kUnfit left out.
std::string Unreasoned(std::string_view bytes) {
  const std::string head = "X-Set-Aside: " + std::string(kUnfit);
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find('\n', at);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view line = bytes.substr(at, end - at);
    out.append(line.starts_with(head) ? head + "\r\n" : std::string(line));
    at = end;
  }
  return out;
}

// A message as it stands set aside: in its own bytes, with a line end
// behind its last line if the text ended there, and an end line if it had
// none and its last line does not read as one (a lone "/EX" that began a
// message); its reason in front.
std::string Aside(std::string_view file, const std::vector<Line>& lines,
                  const Message& m, std::string_view reason) {
  std::size_t begin = lines[m.first].offset;
  std::size_t end = m.last + 1 < lines.size() ? lines[m.last + 1].offset
                                              : model::Readable(file).size();
  std::string bytes(file.substr(begin, end - begin));
  if (!lines[std::min(m.last, lines.size() - 1)].ended) bytes += "\r\n";
  if (!m.closed && !model::IsEnd(lines.back())) bytes += "/EX\r\n";
  return model::WithReason(bytes, reason);
}

// Messages are converted in order; one without a Subject: line, whether
// its end line or the end of the text ends it, one without a "To:" line
// above it, and one the BBS could not take, is set aside. With no spool
// directory the first that would be an entry stops the conversion.
Expected Convert(std::string_view file, const std::vector<Line>& lines,
                 const std::vector<Message>& messages, const Options& o) {
  Expected e;
  for (const Message& m : messages) {
    std::size_t subject = m.first;
    while (subject < m.last &&
           !model::IsHeader(lines[subject].text, "Subject:")) {
      ++subject;
    }
    // What cannot be an entry is set aside whether or not there is a
    // spool directory to write the others to.
    if (subject == m.last) {
      e.aside += Aside(file, lines, m, "message without Subject: line");
      continue;
    }
    if (!HasAddressee(lines, m, subject)) {
      e.aside += Aside(file, lines, m, "message without To: line");
      continue;
    }
    std::optional<std::string> entry = Entry(lines, m, subject, o);
    if (!entry) {
      e.aside += Aside(file, lines, m, kUnfit);
      continue;
    }
    if (!o.spool_dir) {
      e.rest = lines[m.first].offset;
      break;
    }
    e.entries.push_back(std::move(*entry));
  }
  return e;
}

struct Station {
  ScratchDir dir;
  Station() {
    dir.MakeDir("bbs");
    dir.MakeDir("drive");
    ::setenv("DOSDRIVE", dir.Path("drive").c_str(), 1);
  }
};

// The lines of an entry, without their CR LF.
std::vector<std::string_view> EntryLines(std::string_view entry) {
  std::vector<std::string_view> lines;
  for (std::size_t begin = 0; begin < entry.size();) {
    std::size_t end = entry.find("\r\n", begin);
    lines.push_back(entry.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

// The BBS, taking up the spool file from where the run began to append,
// reads each entry whole in a pass of its own and stores it, and reads
// nothing else. Where the send or subject line is long enough to spill
// into the lines behind it (78 bytes or more), the body read ends with
// the entry's. An entry the BBS would reject is a message dropped: the
// converter must have set it aside.
void CheckImport(std::string_view spool, std::size_t from,
                 const std::vector<std::string_view>& entries) {
  std::uint64_t at = from;
  for (std::string_view entry : entries) {
    bbs::Pass p = bbs::ReadEntry(spool, at);
    model::Expect(p.outcome == bbs::Outcome::kStored,
                  "entry not stored by the BBS");
    model::Expect(p.begin == at && p.next == at + entry.size(),
                  "entry not read whole by the BBS");
    std::vector<std::string_view> lines = EntryLines(entry);
    std::vector<std::string_view> body(lines.begin() + 2, lines.end() - 1);
    const std::vector<std::string>& read = p.message.body;
    bool spills = lines[0].size() >= 78 || lines[1].size() >= 78;
    model::Expect(
        spills ? read.size() >= body.size() : read.size() == body.size(),
        "body lines read by the BBS");
    model::Expect(
        std::equal(body.begin(), body.end(),
                   read.end() - static_cast<std::ptrdiff_t>(body.size())),
        "body read by the BBS");
    at = p.next;
  }
  model::Expect(bbs::ReadEntry(spool, at).outcome == bbs::Outcome::kNone,
                "the BBS reads more than the entries");
}

void CheckSpool(const ScratchDir& dir, const Options& o, const Expected& e) {
  if (!o.spool_dir) {
    model::Expect(dir.List("drive").empty(), "spool directory made");
    return;
  }
  std::string target(o.mod2 && !o.mod2->empty() ? *o.mod2 : "mail.in");
  bool into_earlier = o.earlier && model::SameNoCase(target, "mail.in");
  std::vector<std::string> names;
  if (o.earlier) names.push_back("mail.in");
  if (!into_earlier && !e.entries.empty()) names.push_back(target);
  std::sort(names.begin(), names.end());
  model::Expect(dir.List("drive/pktspool") == names, "spool file names");
  if (o.earlier && (!into_earlier || e.entries.empty())) {
    model::ExpectBytes(dir.Read("drive/pktspool/mail.in").value(),
                       o.earlier->before, "untouched spool file");
  }
  if (e.entries.empty()) return;
  std::string spool =
      dir.Read("drive/pktspool/" + (into_earlier ? "mail.in" : target)).value();
  std::string_view before = into_earlier ? o.earlier->kept : "";
  model::ExpectBytes(spool.substr(0, before.size()), before, "earlier entries");
  std::vector<std::string_view> blocks =
      model::Blocks(std::string_view(spool).substr(before.size()), "SP ");
  model::Expect(blocks.size() == e.entries.size(), "number of entries");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    model::ExpectBytes(blocks[i], e.entries[i], "entry");
  }
  CheckImport(spool, before.size(), blocks);
}

void CheckInput(const ScratchDir& dir, std::string_view file,
                std::size_t messages, const Expected& e, int rc) {
  std::vector<std::string> names;
  if (!e.aside.empty()) names.push_back("A.BAD");
  if (e.rest) names.push_back("A.OUT");
  model::Expect(dir.List("bbs") == names, "files beside the input");
  std::size_t aside = 0;
  if (!e.aside.empty()) {
    std::string bytes = dir.Read("bbs/A.BAD").value();
    model::ExpectBytes(Unreasoned(bytes), Unreasoned(e.aside),
                       "messages set aside");
    aside = Split(model::Lines(bytes)).size();
  }
  if (!e.rest) {
    model::Expect(aside + e.entries.size() == messages,
                  "messages converted or set aside");
    model::Expect(rc == (aside ? kMailLeft : 0),
                  "exit status of a file converted to its end");
    return;
  }
  std::string rest = dir.Read("bbs/A.OUT").value();
  model::ExpectBytes(rest, file.substr(*e.rest), "rest of the file");
  model::Expect(
      Split(model::Lines(rest)).size() + aside + e.entries.size() == messages,
      "messages in the rest");
  model::Expect(rc == kMailLeft, "exit status of a file kept");
}

// The queue report counts the file as the run took it, and every message
// set aside by its reason.
void CheckCounts(const ScratchDir& dir, std::string_view file,
                 std::size_t messages) {
  dir.Write("bbs/counted", std::string(file));
  dos::TextReader in;
  model::Expect(in.Open(dir.Path("bbs/counted")) == 0, "open to count");
  model::Expect(dos::CountMessages(in, dos::Split::kPost).messages == messages,
                "messages the queue report counts");
  std::optional<std::string> bad = dir.Read("bbs/A.BAD");
  if (!bad) return;
  dos::TextReader aside;
  model::Expect(aside.Open(dir.Path("bbs/A.BAD")) == 0, "open to count");
  dos::Counted c = dos::CountMessages(aside, dos::Split::kPost, true);
  model::Expect(
      c.messages == Split(model::Lines(*bad)).size() && !c.reasons.contains(""),
      "messages set aside that the queue report counts by reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const Station station;
  const ScratchDir& dir = station.dir;
  const model::Input in = model::TakeOptions(data, size, 2);
  const Options o = Choose(in.options[0], in.options[1]);
  const std::string_view file = in.file;

  model::Clear(dir.Path("bbs"));
  model::Clear(dir.Path("drive"));
  if (o.spool_dir) dir.MakeDir("drive/pktspool");
  if (o.earlier) {
    dir.Write("drive/pktspool/mail.in", std::string(o.earlier->before));
  }
  dir.Write("bbs/A.OUT", std::string(file));

  int rc;
  {
    model::InDir here(dir.Path("bbs"));
    rc = FileConv(std::string_view("A.OUT"), o.mc, o.mod, o.mod2);
  }

  std::vector<Line> lines = model::Lines(file);
  std::vector<Message> messages = Split(lines);
  Expected e = Convert(file, lines, messages, o);
  CheckSpool(dir, o, e);
  CheckInput(dir, file, messages.size(), e, rc);
  CheckCounts(dir, file, messages.size());
  return 0;
}
