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
#include "dos_path.h"
#include "durable.h"
#include "mailfile.h"
#include "report.h"
#include "rest_file.h"
#include "text_append.h"
#include "text_reader.h"

namespace {

constexpr std::string_view inp_file = "ECHO.OUT";
constexpr std::string_view out_file = "ECHO.IN";

constexpr int kNoMemory = 1;  // exit status: memory exhausted (NeMem)
constexpr int kNoQueue = 2;   // exit status: ECHO.OUT cannot be opened
constexpr int kMailLeft = 3;  // exit status: mail stays unanswered
constexpr int kTooLong = 4;   // exit status: a message is too long
constexpr std::size_t kMaxLines = 1023;     // lines a message may hold
constexpr std::size_t kGather = 64 * 1024;  // replies gathered per write

constexpr std::string_view kNull = "(null)";  // how absent values read

// The routing headers that a reply does not quote.
constexpr std::array<std::string_view, 8> kLeftOut = {
    mailfile::kTo,        mailfile::kFrom,    mailfile::kDate,
    mailfile::kMessageId, mailfile::kMsgType, mailfile::kCcopy,
    mailfile::kSubject,   mailfile::kCc};

// The line that tells what went wrong with file.
std::string Complaint(std::string_view file, std::string_view what) {
  return ::Complaint("rebound", file, what);
}

void Report(std::string_view file, std::string_view what) {
  Say(Complaint(file, what));
}

std::string_view Shown(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : kNull;
}

bool Quoted(std::string_view line) {
  if (line.empty()) return true;
  // Most lines share no first letter with any of the names: no test then.
  char first = LowerAscii(line.front());
  return std::none_of(kLeftOut.begin(), kLeftOut.end(), [&](auto name) {
    return LowerAscii(name.front()) == first && mailfile::IsHeader(line, name);
  });
}

}  // namespace

[[noreturn]] void NeMem() {
  std::fputs("Not enough memory\n", stderr);
  std::_Exit(1);
}

// The subject of a Subject: line: its whole value. An empty value gives
// none.
std::optional<std::string> GetRealSub(std::string_view str) {
  std::string_view value = mailfile::ValueStart(str);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// The sender of a From: line: the text behind the colon up to the first
// '@', with the blank behind the colon, so 'From: call2@bbs2' gives
// ' call2' and the reply reads 'To:  call2'. '@' signs right behind the
// colon are passed over; when nothing is left there is no sender.
std::optional<std::string> GetRealFrom(std::string_view str) {
  std::string_view value = str.substr(str.find(':') + 1);
  std::size_t begin = value.find_first_not_of('@');
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end = value.find('@', begin);
  return std::string(value.substr(begin, end - begin));
}

// Reads the next message of fp into m, up to its end line or the end of
// the text. kEnd when no further message began (or reading failed: see
// fp.error()); kTooLong when the message holds more than kMaxLines lines.
Got GetOneMail(dos::TextReader& fp, Message& m) {
  m.start = fp.offset();
  m.mail.clear();
  m.ends.clear();
  m.sj.reset();
  m.fr.reset();
  dos::Line line;
  do {
    if (!fp.Next(line)) return Got::kEnd;
  } while (line.text.empty());  // empty lines before a message
  do {
    if (mailfile::IsEndLine(line.text)) return Got::kMail;
    // Only the first token of each kind is used; later lines of the same
    // kind are still quoted or left out like any other.
    if (mailfile::IsHeader(line.text, mailfile::kSubject)) {
      if (!m.sj) m.sj = GetRealSub(line.text);
    } else if (mailfile::IsHeader(line.text, mailfile::kFrom)) {
      if (!m.fr) m.fr = GetRealFrom(line.text);
    }
    if (m.lines() == kMaxLines) return Got::kTooLong;
    m.mail.append(line.text);
    if (line.ended) m.mail.append("\r\n");
    m.ends.push_back(m.mail.size());
  } while (fp.Next(line));
  return Got::kMail;
}

// Appends the reply to m to fp, which gathers what goes to ECHO.IN. A last
// line without line end is completed by the line end that opens the
// server line.
void PutOneMail(std::string& fp, const Message& m) {
  const char* env = std::getenv("MYCALL");
  std::string_view mc = env ? std::string_view(env) : kNull;
  fp.append("To: ").append(Shown(m.fr)).append("\r\n");
  fp.append("From: ECHO @ ").append(mc).append("\r\n");
  fp.append("Subject: ").append(Shown(m.sj)).append("\r\n");
  fp.append("\r\nResponse from the Echo server at ").append(mc);
  fp.append("\r\n\r\n");
  for (std::size_t i = 0; i < m.lines(); ++i) {
    if (Quoted(m.line(i))) fp.append(m.line(i));
  }
  fp.append("\r\n[Server: ECHO @ ").append(mc).append("]\r\n/EX\r\n");
}

namespace {

// How the answering of ECHO.OUT ended.
struct Outcome {
  bool wrote = false;      // replies went to ECHO.IN
  std::uint64_t rest = 0;  // where the unanswered mail begins
  int status = 0;          // 0 when every message was answered
  std::string reason;      // the line that says why it stopped, if any
};

// Replies built but not written yet: whole replies only, and where in
// ECHO.OUT the message of the first of them began.
struct Pending {
  std::string bytes;
  std::uint64_t from = 0;
};

void Stop(Outcome& o, std::uint64_t rest, int status, std::string reason) {
  o.rest = rest;
  o.status = status;
  o.reason = std::move(reason);
}

// Writes the pending replies in one write. On failure ECHO.IN is left as
// it was before it, and the mail they answer counts as unanswered.
bool Flush(dos::TextAppender& out_fp, Pending& p, Outcome& o) {
  if (p.bytes.empty()) return true;
  if (int err = out_fp.Append(p.bytes)) {
    Stop(o, p.from, kMailLeft, Complaint(out_file, Why("cannot write", err)));
    return false;
  }
  o.wrote = true;
  p.bytes.clear();
  return true;
}

// Answers the messages of inp_fp until the queue ends or a message cannot
// be answered. o records the progress as it is made, so that it holds
// even when memory runs out halfway.
void AnswerAll(dos::TextReader& inp_fp, dos::TextAppender& out_fp, Outcome& o) {
  Pending p;
  Message m;
  try {
    for (;;) {
      Got got = GetOneMail(inp_fp, m);
      if (inp_fp.error() != 0) {
        // A message cut short by the error is never answered.
        Stop(o, m.start, kMailLeft,
             Complaint(inp_file, Why("cannot read", inp_fp.error())));
        break;
      }
      if (got == Got::kEnd) break;
      if (got == Got::kTooLong) {
        Stop(o, m.start, kTooLong, "Too many body line\n");
        break;
      }
      if (p.bytes.empty()) p.from = m.start;
      std::size_t whole = p.bytes.size();
      try {
        PutOneMail(p.bytes, m);
      } catch (const std::bad_alloc&) {
        p.bytes.resize(whole);  // whole replies only
        throw;
      }
      if (p.bytes.size() >= kGather && !Flush(out_fp, p, o)) return;
    }
  } catch (const std::bad_alloc&) {
    Stop(o, m.start, kNoMemory, "");
  }
  // A failed write here overrides the reason: its replies come earlier.
  Flush(out_fp, p, o);
}

// When ECHO.OUT cannot be settled, the replies of this run are taken back
// out of ECHO.IN (from its length at the start), so each message stays
// once, unanswered, in ECHO.OUT. Says how that went, for the report line.
std::string TakeBackReplies(const std::string& out_path, std::uint64_t from,
                            const dos::TextAppender& out_fp, const Outcome& o) {
  if (!o.wrote) return "";
  if (int err = dos::TakeBack(out_path, from, out_fp.length())) {
    return Why("; cannot take the replies back", err) +
           ", they will be answered again";
  }
  return "; the replies were taken back";
}

// Leaves ECHO.OUT as the outcome says: deleted when every message was
// answered, else cut down to its unanswered rest. ECHO.IN is flushed
// first, so no reply whose message is gone can be lost in a crash.
// Returns the exit status.
int Settle(const std::string& inp_path, const std::string& out_path,
           std::uint64_t from, dos::TextAppender& out_fp, const Outcome& o) {
  int err = out_fp.Close();
  if (err == 0 && o.wrote) err = dos::SyncFile(out_path);
  if (err != 0) {
    Report(out_file, Why("cannot flush", err) +
                         TakeBackReplies(out_path, from, out_fp, o) + "; " +
                         std::string(inp_file) + " is kept as it was");
    return o.status != 0 ? o.status : kMailLeft;
  }
  if (o.status == 0) {
    err = dos::RemoveHandled(inp_path);
    if (err == 0 || err == ENOENT) return 0;  // gone is what we want
    Report(inp_file, Why("cannot delete answered file", err) +
                         TakeBackReplies(out_path, from, out_fp, o));
    return kMailLeft;
  }
  if (o.wrote) {
    if ((err = dos::KeepRest(inp_path, o.rest))) {
      // A queue that vanished took its rest along: the replies stay.
      Report(inp_file,
             Why("cannot cut the answered messages off", err) +
                 (err == ENOENT ? std::string()
                                : TakeBackReplies(out_path, from, out_fp, o)));
    }
  }
  return o.status;
}

}  // namespace

int AnswerQueue() {
  const std::string inp_path = dos::ResolvePath(inp_file).value();
  dos::TextReader inp_fp;
  if (int err = inp_fp.Open(inp_path)) {
    if (err != ENOENT) Report(inp_file, Why("cannot read", err));
    return kNoQueue;  // no message queued
  }
  const std::string out_path = dos::ResolvePath(out_file).value();
  dos::TextAppender out_fp;
  // Opening also drops half a reply that a run killed in the middle of a
  // write may have left.
  if (int err = out_fp.Open(out_path, std::nullopt, "To: ")) {
    Report(out_file, Why("cannot open", err));
    return kMailLeft;
  }
  const std::uint64_t from = out_fp.length();
  Outcome o;
  AnswerAll(inp_fp, out_fp, o);
  int status = Settle(inp_path, out_path, from, out_fp, o);
  if (o.status == kNoMemory) NeMem();
  Say(o.reason);
  return status;
}

#ifndef NO_MAIN  // in-process drivers (fuzzers) bring their own
int main(int, char**) {
  // Past a file size limit a write fails like one on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  return AnswerQueue();
}
#endif
