// Fuzzes the answering of one "ECHO.OUT" by rebound, in-process in a
// scratch station directory. The oracle splits the queue into messages by
// a model of the format: every message must stand exactly once, in order,
// either answered in "ECHO.IN" or, when too long, set aside in
// "ECHO.BAD", and "ECHO.IN" must hold exactly the replies the model
// predicts. Automatic mail is set aside too, not answered; a MYCALL that
// is no call answers nothing.
//
// Input: one option byte, then the bytes of "ECHO.OUT".
//   bits 0-1 MYCALL, bits 2-4 what "ECHO.IN" holds beforehand
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox.h"
#include "mail_model.h"
#include "message_count.h"
#include "rebound.h"
#include "scratch_dir.h"

namespace {

using dos::kMailLeft;  // status: automatic mail set aside
using model::Line;

constexpr std::size_t kMaxLines = 1023;  // a longer message is set aside
constexpr int kTooLong = 4;
constexpr int kNoCall = 2;  // status: MYCALL is no call
// "ECHO.IN" before the run; none for option 0.
constexpr model::Earlier kEarlier[] = {
    {"", ""},
    {"", ""},
    {"To: x\r\nold\r\n/EX\r\n", "To: x\r\nold\r\n/EX\r\n"},
    {"To: x\r\nold\r\n/EX\r\n\x1a\x1a", "To: x\r\nold\r\n/EX\r\n"},
    {"To: x\r\nold\r\n/EX\r\nTo:  half\r\nFrom: EC", "To: x\r\nold\r\n/EX\r\n"},
    {"To:", ""},
    {"To: x\r\n/EX\r\nnot ours\r\n", "To: x\r\n/EX\r\nnot ours\r\n"},
    {"SP X < Y\r\nnot ours", "SP X < Y\r\nnot ours"},
};

// The routing headers that a reply does not quote, and the reason of a
// message set aside.
constexpr std::string_view kLeftOut[] = {
    "To:",      "From:",    "Date:", "Message-ID:", "X-msgtype:",
    "X-Ccopy:", "Subject:", "cc:",   "X-Set-Aside:"};

struct Options {
  const char* mc = nullptr;
  const model::Earlier* earlier = nullptr;  // no "ECHO.IN" before the run
};

Options Choose(std::uint8_t a) {
  static constexpr const char* kCalls[] = {nullptr, "MYSTN", "", "DB0XYZ"};
  Options o;
  o.mc = kCalls[a & 3];
  if (((a >> 2) & 7) != 0) o.earlier = &kEarlier[(a >> 2) & 7];
  return o;
}

// A message: the empty lines in front of it are passed over; it holds the
// lines [first, last), up to its end line or the end of the text. start is
// where the search for it began, behind the message before.
struct Message {
  std::size_t start, first, last;
};

std::vector<Message> Split(const std::vector<Line>& lines,
                           std::size_t text_end) {
  std::vector<Message> messages;
  for (std::size_t i = 0;;) {
    std::size_t start = i < lines.size() ? lines[i].offset : text_end;
    while (i < lines.size() && lines[i].text.empty()) ++i;
    if (i == lines.size()) break;
    std::size_t last = i;
    while (last < lines.size() && !model::IsEnd(lines[last])) ++last;
    messages.push_back({start, i, last});
    i = last < lines.size() ? last + 1 : last;
  }
  return messages;
}

std::vector<Message> Split(std::string_view file) {
  return Split(model::Lines(file), model::Readable(file).size());
}

std::string_view Trimmed(std::string_view s) {
  std::size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// What stands between the last '<' and the first '>' behind it, when
// there are both.
std::optional<std::string_view> InBrackets(std::string_view value) {
  std::size_t open = value.rfind('<');
  std::size_t close =
      open == std::string_view::npos ? open : value.find('>', open);
  if (close == std::string_view::npos) return std::nullopt;
  return value.substr(open + 1, close - open - 1);
}

// From: names the text behind the colon (its blanks kept) up to the next
// '@', of the address in angle brackets if there is one, those standing
// first passed over; none when nothing is left.
std::optional<std::string> Sender(std::string_view text) {
  std::string value(text.substr(text.find(':') + 1));
  if (auto address = InBrackets(value)) {
    value = value.substr(0, value.find_first_not_of(" \t"))
                .append(Trimmed(*address));
  }
  std::size_t begin = value.find_first_not_of('@');
  if (begin == std::string::npos) return std::nullopt;
  return value.substr(begin, value.find('@', begin) - begin);
}

bool EndsNoCase(std::string_view s, std::string_view end) {
  return s.size() >= end.size() &&
         model::SameNoCase(s.substr(s.size() - end.size()), end);
}

// The reason said of automatic mail: the line's name and its value.
std::string Reason(std::string_view name, std::string_view value) {
  return "automatic message (" + std::string(name) + " \"" +
         std::string(value.substr(0, 40)) +
         (value.size() > 40 ? "...\")" : "\")");
}

// The reason, when the line marks its message as automatic mail.
std::optional<std::string> MarksAutomatic(std::string_view text) {
  std::string_view value = model::Value(text);
  std::string_view word = Trimmed(value.substr(0, value.find_first_of(";(")));
  std::string_view name;
  for (std::string_view n :
       {"Auto-Submitted:", "Precedence:", "Return-Path:"}) {
    if (model::IsHeader(text, n)) name = n;
  }
  bool marks = false;
  if (name == "Auto-Submitted:") marks = !model::SameNoCase(word, "no");
  if (name == "Precedence:") {
    marks = model::SameNoCase(word, "bulk") ||
            model::SameNoCase(word, "junk") || model::SameNoCase(word, "list");
  }
  if (name == "Return-Path:") {
    marks = Trimmed(InBrackets(value).value_or(value)).empty();
  }
  if (!marks) return std::nullopt;
  return Reason(name, Trimmed(value));
}

// A sender that is no person: none, or a mailer daemon or list address.
bool Daemon(std::string_view sender) {
  std::string_view name = Trimmed(sender);
  for (std::string_view d : {"MAILER-DAEMON", "MAILER", "postmaster", "uucp"}) {
    if (model::SameNoCase(name, d)) return true;
  }
  return name.empty() || model::IsHeader(name, "owner-") ||
         EndsNoCase(name, "-request") || EndsNoCase(name, "-relay");
}

// Why the message is automatic mail, set aside and not answered; none
// when it is not. The first line that marks it tells.
std::optional<std::string> Automatic(const std::vector<Line>& lines,
                                     const Message& m) {
  std::optional<std::string> fr;
  bool from_line = false;
  for (std::size_t i = m.first; i < m.last; ++i) {
    std::string_view text = lines[i].text;
    if (auto why = MarksAutomatic(text)) return why;
    if (model::IsHeader(text, "From:") && !fr) {
      fr = Sender(text);
      from_line = true;
    }
  }
  // Judged as the reply would carry it: without CR and Ctrl-Z.
  std::string sender = model::ReplyValue(fr.value_or(""));
  if (!from_line || !Daemon(sender)) return std::nullopt;
  return Reason("From:", Trimmed(sender));
}

bool Quoted(std::string_view text) {
  for (std::string_view name : kLeftOut) {
    if (model::IsHeader(text, name)) return false;
  }
  return true;
}

std::string Reply(const std::vector<Line>& lines, const Message& m,
                  std::string_view mc) {
  std::optional<std::string> fr;
  std::optional<std::string_view> sj;
  std::string quoted;
  for (std::size_t i = m.first; i < m.last; ++i) {
    std::string_view text = lines[i].text;
    if (model::IsHeader(text, "Subject:")) {
      if (!sj && !model::Value(text).empty()) sj = model::Value(text);
    } else if (model::IsHeader(text, "From:")) {
      if (!fr) fr = Sender(text);
    }
    if (Quoted(text)) {
      quoted.append(model::ReplyLine(text));
      if (lines[i].ended) quoted.append("\r\n");
    }
  }
  std::string r = "To: ";
  r.append(model::ReplyValue(fr.value_or("(null)")));
  r.append("\r\nFrom: ECHO @ ").append(mc);
  r.append("\r\nSubject: ").append(model::ReplyValue(sj.value_or("(null)")));
  r.append("\r\nAuto-Submitted: auto-replied");
  r.append("\r\n\r\nResponse from the Echo server at ").append(mc);
  r.append("\r\n\r\n").append(quoted).append("\r\n[Server: ECHO @ ");
  return r.append(mc).append("]\r\n/EX\r\n");
}

struct Expected {
  std::vector<std::string> replies;
  std::string aside;  // the messages set aside, as they stand
  std::size_t asides = 0;
  int status = 0;
};

// A message as it stands set aside: in its own bytes from where the search
// for it began, closed by its end line, which is given a line end if the
// text ended there, or by one added when the text ended the message; its
// reason in front.
std::string Aside(std::string_view file, const std::vector<Line>& lines,
                  const Message& m, std::string_view reason) {
  std::string_view text = model::Readable(file);
  bool closed = m.last < lines.size();
  std::size_t end =
      m.last + 1 < lines.size() ? lines[m.last + 1].offset : text.size();
  std::string bytes(text.substr(m.start, end - m.start));
  if (!lines[closed ? m.last : lines.size() - 1].ended) bytes += "\r\n";
  if (!closed) bytes += "/EX\r\n";
  return model::WithReason(bytes, reason);
}

// Messages are answered in order; one that is too long, or automatic,
// is set aside; the status tells of a long one first.
Expected Answer(std::string_view file, const Options& o) {
  std::vector<Line> lines = model::Lines(file);
  Expected e;
  for (const Message& m : Split(lines, model::Readable(file).size())) {
    bool too_long = m.last - m.first > kMaxLines;
    std::optional<std::string> automatic = Automatic(lines, m);
    if (too_long || automatic) {
      e.aside +=
          Aside(file, lines, m,
                too_long ? "message of more than 1023 lines" : *automatic);
      ++e.asides;
      e.status = std::max(e.status, too_long ? kTooLong : kMailLeft);
      continue;
    }
    e.replies.push_back(Reply(lines, m, o.mc ? o.mc : "(null)"));
  }
  return e;
}

// The mail software may test only the first three characters of a line,
// and may end lines at a CR: no line of a reply but its last begins with
// /EX, and none holds a CR or Ctrl-Z but its CR LF.
void CheckNoEndInside(std::string_view reply) {
  model::Expect(reply.find('\x1a') == std::string_view::npos,
                "Ctrl-Z in a reply");
  for (std::size_t begin = 0; begin < reply.size();) {
    std::size_t cr = reply.find('\r', begin);
    model::Expect(reply.substr(cr, 2) == "\r\n", "lone CR in a reply");
    std::string_view line = reply.substr(begin, cr - begin);
    begin = cr + 2;
    model::Expect(!model::IsHeader(line, "/EX") || begin == reply.size(),
                  "a line of a reply begins with /EX");
  }
}

void CheckReplies(const ScratchDir& dir, const Options& o, const Expected& e) {
  std::optional<std::string> echo_in = dir.Read("ECHO.IN");
  model::Expect(echo_in.has_value(), "no ECHO.IN");
  std::string_view before = o.earlier ? o.earlier->kept : "";
  model::ExpectBytes(echo_in->substr(0, before.size()), before,
                     "earlier replies");
  std::vector<std::string_view> blocks =
      model::Blocks(std::string_view(*echo_in).substr(before.size()), "To: ");
  model::Expect(blocks.size() == e.replies.size(), "number of replies");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    model::ExpectBytes(blocks[i], e.replies[i], "reply");
    CheckNoEndInside(blocks[i]);
  }
}

void CheckQueue(const ScratchDir& dir, std::string_view file, const Expected& e,
                int rc) {
  if (e.asides == 0) {
    model::Expect(dir.List() == std::vector<std::string>{"ECHO.IN"},
                  "answered queue not deleted");
    model::Expect(rc == 0, "exit status of a queue answered to its end");
    return;
  }
  model::Expect(dir.List() == std::vector<std::string>{"ECHO.BAD", "ECHO.IN"},
                "answered queue not deleted, or nothing set aside");
  std::string aside = dir.Read("ECHO.BAD").value();
  model::ExpectBytes(aside, e.aside, "messages set aside");
  model::Expect(Split(aside).size() == e.asides, "messages set aside");
  model::Expect(e.asides + e.replies.size() == Split(file).size(),
                "messages answered or set aside");
  model::Expect(rc == e.status, "exit status of a queue with one set aside");
}

// The queue report counts the queue as the run took it, and every message
// set aside by its reason.
void CheckCounts(const ScratchDir& dir, std::string_view file,
                 const Expected& e) {
  dir.Write("counted", std::string(file));
  dos::TextReader in;
  model::Expect(in.Open(dir.Path("counted")) == 0, "open to count");
  model::Expect(dos::CountMessages(in, dos::Split::kAnswer).messages ==
                    Split(file).size(),
                "messages the queue report counts");
  if (e.asides == 0) return;
  dos::TextReader aside;
  model::Expect(aside.Open(dir.Path("ECHO.BAD")) == 0, "open to count");
  dos::Counted c = dos::CountMessages(aside, dos::Split::kAnswer, true);
  model::Expect(c.messages == e.asides && !c.reasons.contains(""),
                "messages set aside that the queue report counts by reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const ScratchDir dir;
  const model::Input in = model::TakeOptions(data, size, 1);
  const Options o = Choose(in.options[0]);
  const std::string_view file = in.file;

  model::Clear(dir.path());
  if (o.earlier) dir.Write("ECHO.IN", std::string(o.earlier->before));
  dir.Write("ECHO.OUT", std::string(file));
  if (o.mc) {
    ::setenv("MYCALL", o.mc, 1);
  } else {
    ::unsetenv("MYCALL");
  }

  int rc;
  {
    model::InDir here(dir.path());
    rc = AnswerQueue();
  }

  if (o.mc && *o.mc == '\0') {
    // Not a call: nothing is touched.
    model::Expect(rc == kNoCall, "exit status of a MYCALL that is no call");
    model::ExpectBytes(dir.Read("ECHO.OUT").value_or(""), file, "the queue");
    model::Expect(dir.List().size() == (o.earlier ? 2u : 1u), "files made");
    return 0;
  }
  Expected e = Answer(file, o);
  CheckReplies(dir, o, e);
  CheckQueue(dir, file, e, rc);
  CheckCounts(dir, file, e);
  return 0;
}
