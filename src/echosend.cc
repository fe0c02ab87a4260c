// echosend: hands each echo reply that rebound wrote into ECHO.IN to the
// mail server through sendmail(1), as an automatic reply to the asking
// station's call at the station's mail domain, and deletes ECHO.IN once
// all are handed over.
//
// ECHO.IN is claimed as the programs claim their inputs (inbox.h), in the
// turn that rebound takes on it. A reply counts as sent once sendmail
// ended 0, and the progress record moves behind it then, on disk: a run
// killed in between sends that one reply again, with the same Message-ID,
// and no other. A reply to no call is set aside in ECHO.BAD.

#include "echosend.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amateur_call.h"
#include "beside.h"
#include "command_line.h"
#include "delivery.h"
#include "disk.h"
#include "dos_path.h"
#include "echo_mail.h"
#include "fnv.h"
#include "hand_off.h"
#include "inbox.h"
#include "mailfile.h"
#include "send_line.h"
#include "stderr_line.h"
#include "text_reader.h"

namespace {

constexpr std::string_view kInput = "ECHO.IN";
constexpr std::string_view kWriter = "ECHO.OUT";  // rebound's input

constexpr int kNoMemory = 1;  // exit status: memory exhausted
constexpr int kSettings = 2;  // exit status: a setting is wrong
constexpr int kMailLeft = 3;  // exit status: replies left or set aside

constexpr std::size_t kValueMax = 4096;     // kept of a To: or Subject: value
constexpr std::size_t kChunk = 256 * 1024;  // bytes of mail written at once

// How long sendmail may take over one reply by default: a hand-off to a
// local mail server takes far less, and a relay over a slow link the
// minutes that SMTP's own timeouts allow.
constexpr std::chrono::seconds kSendmailTimeout{300};
constexpr std::chrono::seconds kSendmailTimeoutMax{86400};

struct Settings {
  std::string domain, from, sendmail, charset;
  std::chrono::seconds timeout = kSendmailTimeout;
};

// The seconds a setting gives, from 1 to most; nullopt for any other
// value.
std::optional<std::chrono::seconds> Seconds(std::string_view v,
                                            std::chrono::seconds most) {
  if (v.empty() || v.size() > 9) return std::nullopt;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > most.count()) return std::nullopt;
  return std::chrono::seconds(n);
}

std::string Env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// The settings, or a line about the one that is wrong.
std::optional<Settings> Read(std::string& why) {
  Settings s;
  s.domain = Env("MAILDOMAIN", "");
  s.from = Env("ECHO_ADDRESS", "echo@" + s.domain);
  s.sendmail = Env("SENDMAIL", "/usr/sbin/sendmail");
  s.charset = Env("CHARSET", "UTF-8");
  std::string timeout = Env("SENDMAIL_TIMEOUT", "");
  std::optional<std::chrono::seconds> limit =
      timeout.empty() ? kSendmailTimeout
                      : Seconds(timeout, kSendmailTimeoutMax);
  std::string fault;
  if (s.domain.empty()) {
    why = "MAILDOMAIN is not set";
  } else if (!(fault = mailside::DomainFault(s.domain)).empty()) {
    why = "MAILDOMAIN " + Shown(s.domain) + " is no domain: " + fault;
  } else if (!(fault = mailside::AddressFault(s.from)).empty()) {
    why = "ECHO_ADDRESS " + Shown(s.from) + " is no address: " + fault;
  } else if (s.sendmail.front() != '/') {
    why = "SENDMAIL " + Shown(s.sendmail) + " is no absolute path";
  } else if (!mailside::CharsetKnown(s.charset)) {
    why = "CHARSET " + Shown(s.charset) + " is no charset known here";
  } else if (!limit) {
    why = "SENDMAIL_TIMEOUT " + Shown(timeout) +
          " is no number of seconds from 1 to " +
          std::to_string(kSendmailTimeoutMax.count());
  } else {
    s.timeout = *limit;
    return s;
  }
  return std::nullopt;
}

// A reply of ECHO.IN as rebound writes it: its head up to the first empty
// line (To:, From:, Subject:, Auto-Submitted:), its lines, and the end
// line. Only what the mail needs of the head is kept.
struct Reply {
  std::uint64_t start = 0;  // behind the reply before it
  std::string to, subject;  // the first of each, up to kValueMax
  bool has_to = false, has_subject = false;
  std::uint64_t hash = dos::kFnvBasis;  // of its lines, line ends too
  bool ended = false;                   // by its end line
};

enum class Got { kReply, kEnd, kUnfinished };

// Where the lines of a reply go as they are read, as mail lines: into a
// file, a chunk at a time, so that a reply of any size costs little
// memory.
class MailSink {
 public:
  MailSink(int fd, std::string& buf) : fd_(fd), buf_(buf) {}
  void Add(const dos::Line& line) {
    mailside::AddMailLine(buf_, line.text, !line.more);
    if (!line.more) buf_.push_back('\n');  // a last line without one too
    if (buf_.size() >= kChunk) Flush();
  }
  // 0, or the errno of the first write that failed.
  int Flush() {
    if (err_ == 0 && !buf_.empty()) {
      err_ = dos::WriteFully(fd_, buf_.data(), buf_.size());
    }
    buf_.clear();
    return err_;
  }

 private:
  int fd_;
  std::string& buf_;
  int err_ = 0;
};

enum class Field { kNone, kTo, kSubject };

void TakeValue(std::string& value, bool& has, std::string_view piece,
               bool first) {
  if (first) {
    if (has) return;
    value.assign(mailfile::ValueStart(piece).substr(0, kValueMax));
    has = true;
  } else if (value.size() < kValueMax) {
    value.append(piece.substr(0, kValueMax - value.size()));
  }
}

void Hash(Reply& r, const dos::Line& line) {
  r.hash = dos::Fnv1a(line.text, r.hash);
  if (line.ended) r.hash = dos::Fnv1a("\n", r.hash);
}

// Reads the next reply of in into r, up to its end line or the end of the
// text; its lines behind the head go to body, when given. kEnd when no
// further reply began (or reading failed: see in.error()); kUnfinished
// when the text ended without an end line while the file is not at rest:
// its writer may be writing it still.
Got ReadReply(dos::TextReader& in, Reply& r, MailSink* body) {
  r.start = in.offset();
  r.to.clear();
  r.subject.clear();
  r.has_to = r.has_subject = false;
  r.hash = dos::kFnvBasis;
  r.ended = false;
  dos::Line line;
  do {
    if (!in.Next(line)) return Got::kEnd;
    Hash(r, line);
  } while (line.text.empty() && !line.more);  // empty lines before it
  bool head = true;                           // up to its first empty line
  Field field = Field::kNone;
  for (bool first = true;; first = false) {
    if (!first) {
      if (!in.Next(line)) break;
      Hash(r, line);
    }
    if (line.tail) {
      // The rest of a long line goes with its first piece.
      if (!head) {
        if (body) body->Add(line);
      } else if (field == Field::kTo) {
        TakeValue(r.to, r.has_to, line.text, false);
      } else if (field == Field::kSubject) {
        TakeValue(r.subject, r.has_subject, line.text, false);
      }
      continue;
    }
    if (mailfile::IsEndLine(line.text, line.stray)) {
      r.ended = true;
      // Without its line end, in a file still being written, it may be the
      // front of a longer line.
      return line.ended || in.AtRest() ? Got::kReply : Got::kUnfinished;
    }
    if (!head) {
      if (body) body->Add(line);
      continue;
    }
    field = Field::kNone;
    if (line.text.empty() && !line.more) {
      head = false;
    } else if (mailfile::IsHeader(line.text, mailfile::kTo)) {
      field = Field::kTo;
      TakeValue(r.to, r.has_to, line.text, true);
    } else if (mailfile::IsHeader(line.text, mailfile::kSubject)) {
      field = Field::kSubject;
      TakeValue(r.subject, r.has_subject, line.text, true);
    }
  }
  if (in.error() != 0) return Got::kEnd;
  return in.AtRest() ? Got::kReply : Got::kUnfinished;
}

// Why a reply to call is set aside, counted per fault.
dos::AsideWhy NoCall(const std::string& call, std::string_view fault) {
  dos::AsideWhy w;
  w.one = "reply whose addressee " + Shown(call) + " is no call (" +
          std::string(fault) + ")";
  w.many = "replies whose addressee is no call";
  w.detail = fault;
  w.status = kMailLeft;
  return w;
}

class Sender {
 public:
  Sender(const Settings& s, std::string mail) : s_(s), mail_(std::move(mail)) {}

  dos::Outcome Send(dos::TextReader& in, dos::Delivery& out);

 private:
  int MailOf(dos::Delivery& out, const Reply& r, std::uint64_t end,
             const std::string& call, std::string& why);
  int HandOver(int in, const std::string& call, std::string& why);
  int WriteMail(int fd, dos::Delivery& out, const Reply& r, std::uint64_t end,
                const std::string& call);
  void Stop(dos::Outcome& o, std::uint64_t rest, int status) const {
    o.stopped = true;
    o.rest = rest;
    o.status = status;
  }
  void WriteFailed(dos::Outcome& o, const dos::Delivery& out, int err) const;

  const Settings& s_;
  std::string mail_;  // where the mail is written: .echo.in.mail
  dos::FileId work_;  // the work file, the replies' place
  std::string buf_;   // the mail on its way to its file
};

void Sender::WriteFailed(dos::Outcome& o, const dos::Delivery& out,
                         int err) const {
  Stop(o, out.done(), kMailLeft);
  using Of = dos::WriteFailure::Of;
  const dos::WriteFailure f = out.Failure(err);
  switch (f.of) {
    case Of::kRecord:
      o.reason =
          Why("cannot write progress record " + out.record_name(), f.err);
      break;
    case Of::kAside:
    case Of::kAsideTurn:
      o.reason = out.aside_failure(f.err);
      break;
    default:  // no entries, no lock
      o.reason = Why("cannot write", f.err);
  }
}

dos::Outcome Sender::Send(dos::TextReader& in, dos::Delivery& out) {
  dos::Outcome o;
  dos::FileStat work;
  if (dos::TheDisk().LStat(out.work(), work) != 0) {
    Stop(o, 0, kMailLeft);
    o.reason = Why("cannot read " + dos::BaseName(out.work()), errno);
    return o;
  }
  work_ = work.id;
  in.InPieces();  // memory stays bounded whatever the length of a line
  Reply r;
  try {
    for (;;) {
      Got got = ReadReply(in, r, nullptr);
      if (in.error() != 0) {
        Stop(o, r.start, kMailLeft);
        o.reason = Why("cannot read", in.error());
        break;
      }
      if (got == Got::kEnd) break;
      if (got == Got::kUnfinished) {
        // Kept for the next run without a word: it is not a reply yet.
        Stop(o, r.start, 0);
        o.held_back = true;
        break;
      }
      std::string call = mailfile::SendLineCall(r.has_to ? r.to : "");
      if (std::string_view fault = mailfile::AmateurCallFault(call);
          !fault.empty()) {
        // Never to a wrong local user: set aside with its reason.
        if (int err = out.SetAside(r.start, in.offset(), r.ended,
                                   NoCall(call, fault), in.Since(r.start))) {
          WriteFailed(o, out, err);
          return o;
        }
        continue;
      }
      // What was set aside before it stands before it goes.
      if (int err = out.Flush()) {
        WriteFailed(o, out, err);
        return o;
      }
      std::string why;
      int mail = MailOf(out, r, in.offset(), call, why);
      bool sent = false;
      int err = 0;
      if (mail >= 0) {
        // From the hand-off until the record says so, a signal that would
        // end the run waits: it ends it behind the reply, never between.
        dos::EndingHeld held;
        sent = HandOver(mail, call, why) == 0;
        if (sent) err = out.Passed(in.offset());
      }
      if (!sent) {
        Stop(o, r.start, kMailLeft);
        o.reason = why;
        break;
      }
      if (err != 0) {
        // Sent: only the record could not say so. What is kept begins
        // behind it, unless the rest cannot be kept either.
        Stop(o, in.offset(), kMailLeft);
        o.reason =
            Why("cannot write progress record " + out.record_name(), err) +
            "; the reply to " + call + " was sent and may be sent again";
        break;
      }
      if (int sig = dos::EndingSignal()) {
        // Taken as sendmail stopped: the rest waits, and the run ends
        // with the signal (main).
        Stop(o, in.offset(), kMailLeft);
        o.reason = "stopped by signal " + std::to_string(sig);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    Stop(o, r.start, kNoMemory);
    o.reason = "Not enough memory";
  }
  if (int err = out.Flush()) WriteFailed(o, out, err);
  return o;
}

// Writes the mail of r into .echo.in.mail: a descriptor to read it
// from, to be closed by HandOver; else -1 and why, for the line.
int Sender::MailOf(dos::Delivery& out, const Reply& r, std::uint64_t end,
                   const std::string& call, std::string& why) {
  dos::Disk& disk = dos::TheDisk();
  std::string name = dos::BaseName(mail_);
  int fd = dos::CreateFresh(mail_, 0600);
  if (fd < 0) {
    why = Why("cannot write " + name, errno);
    return -1;
  }
  // Read back through a descriptor of its own that must be the very file
  // written, whatever stands at the name meanwhile; the name goes at once,
  // so that nothing is left of it after a crash.
  int in = dos::OpenSafe(mail_, O_RDONLY);
  int err = in < 0 ? errno : 0;
  dos::FileStat a, b;
  if (err == 0 && (disk.Stat(fd, a) != 0 || disk.Stat(in, b) != 0)) err = errno;
  if (err == 0 && a.id != b.id) err = dos::kReplaced;
  if (err == 0 && disk.Unlink(mail_) != 0) err = errno;
  if (err == 0) err = WriteMail(fd, out, r, end, call);
  if (disk.Close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    if (in >= 0) disk.Close(in);
    why = Why("cannot write " + name, err);
    return -1;
  }
  return in;
}

// Hands the mail open at in to sendmail and closes it: 0 once sendmail
// ended 0; else why, for the line.
int Sender::HandOver(int in, const std::string& call, std::string& why) {
  std::vector<std::string> argv = {s_.sendmail, "-i", "-f",
                                   "<>",        "--", call + "@" + s_.domain};
  dos::Ended ended;
  int err = dos::TheHandOff().Run(argv, in, s_.timeout, ended);
  dos::TheDisk().Close(in);
  if (err != 0) {
    why = Why("cannot run " + s_.sendmail, err);
    return -1;
  }
  if (!ended.ok()) {
    why =
        s_.sendmail + " " + dos::HowItEnded(ended) + " on the reply to " + call;
    return -1;
  }
  return 0;
}

// The mail of r, from its head and its lines read again from the work
// file up to end.
int Sender::WriteMail(int fd, dos::Delivery& out, const Reply& r,
                      std::uint64_t end, const std::string& call) {
  mailside::EchoHead h;
  h.to = call + "@" + s_.domain;
  h.from = s_.from;
  h.subject = r.has_subject ? std::string_view(r.subject) : "(null)";
  h.charset = s_.charset;
  h.date_ns = dos::TheDisk().Now();
  h.message_id = mailside::EchoMessageId(r.hash, work_, r.start, s_.domain);
  buf_ = mailside::EchoMailHead(h);
  dos::TextReader again;
  if (int err = again.Open(out.work(), r.start)) return err;
  again.EndAt(end);
  again.InPieces();
  MailSink sink(fd, buf_);
  Reply seen;
  ReadReply(again, seen, &sink);
  int err = again.error() != 0 ? again.error() : sink.Flush();
  if (buf_.capacity() > 4 * kChunk) std::string().swap(buf_);
  return err;
}

}  // namespace

int SendQueue() {
  std::string why;
  std::optional<Settings> s = Read(why);
  if (!s) {
    Say("echosend: " + why + "\n");
    return kSettings;
  }
  dos::ForgetListings();
  std::optional<dos::Beside> names = dos::BesideOf(kInput);
  if (!names) return kMailLeft;
  Sender sender(*s, names->mail);
  dos::Job job;
  job.program = "echosend";
  job.name = kInput;
  job.what = "sent";
  job.undone = "unsent";
  job.tell_rest = true;
  // A reply's place in the work file is part of its Message-ID: a reply
  // kept for the next run keeps it.
  job.stay_in_place = true;
  job.writer = kWriter;
  // Nothing shapes where a reply goes but the record's from: a run with
  // other settings goes on from the same place.
  job.out.progress.key = "echosend";
  job.convert = [&sender](dos::TextReader& in, dos::Delivery& out) {
    return sender.Send(in, out);
  };
  dos::Drained d = dos::Drain(job);
  if (d.status == kNoMemory) {
    std::fputs("Not enough memory\n", stderr);
    return kNoMemory;
  }
  return d.status;
}

#ifndef NO_MAIN  // in-process drivers bring their own
constexpr std::string_view kUsage =
    "usage: echosend [--help | --version]\n"
    "Hands each echo reply in ECHO.IN of the current directory to the mail\n"
    "server through sendmail, to call@MAILDOMAIN, then deletes ECHO.IN.\n"
    "Settings (environment): MAILDOMAIN (required), ECHO_ADDRESS\n"
    "(echo@MAILDOMAIN), SENDMAIL (/usr/sbin/sendmail), SENDMAIL_TIMEOUT\n"
    "(300 seconds), CHARSET (UTF-8).\n"
    "See echosend(1).\n";

int main(int argc, char** argv) {
  if (std::optional<int> status =
          cli::HelpOrVersion(argc, argv, "echosend", kUsage, kSettings)) {
    return *status;
  }
  // Past a file size limit a write fails like one on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  int status = SendQueue();
  // A signal that stopped a hand-off ends the run, as it would have.
  if (int sig = dos::EndingSignal()) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return status;
}
#endif
