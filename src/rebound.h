// rebound, the echo responder: its steps, for main and for drivers that
// answer a queue in-process (tests, fuzzers).
#ifndef REBOUND_H_
#define REBOUND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_reader.h"

namespace dos {
class Delivery;
}

// The lines of every reply that carry the station's call sign, made once
// per run: a reply's head and end are then a few appends.
struct ReplyFrame {
  explicit ReplyFrame(std::string_view mc);
  std::string from;      // behind the To: value, up to the Subject: value
  std::string head_end;  // behind the Subject: value, up to the quote
  std::string end;       // behind the quote: the server line, the end line
};

// The message being answered. Each message starts empty, so nothing of one
// message can reach the reply to another. Only the lines the reply quotes
// are kept, one after another in one buffer that the next message reuses,
// so a long queue costs no allocation per line.
struct Message {
  std::uint64_t start = 0;  // in ECHO.OUT, right behind the last one
  std::string mail;         // the quoted lines, each with its line end
  std::size_t body = 0;     // lines read, quoted or not, counted so far
  // The lines of the runs of quoted lines behind them, not counted yet
  // (dos::TextReader::LinesWithout counts only where they may reach the
  // limit): from where they begin in the input, at most span_lines. They
  // are counted from the reader's buffer before it reads on, which may
  // drop them; a message whose end line stands behind them needs no count.
  bool span = false;
  std::uint64_t span_from = 0;
  std::size_t span_lines = 0;
  // The first Subject: and From: tokens, when has_sj and has_fr, as the
  // reply's header lines carry them (see mailfile::AddReplyValue); the
  // strings keep their room from one message to the next.
  std::string sj, fr;
  bool has_sj = false, has_fr = false;
  bool from_line = false;  // a From: line stood in it
  // Why it is automatic mail, which is not answered (see automatic.h);
  // empty when it is not. The first line that tells wins.
  std::string automatic;
  // Where the reply is to be built, with the call sign it carries, when
  // the caller gives it. When the first From: and Subject: tokens come
  // before the first quoted line, as in most mail, the reply's head goes
  // there at once and the quoted lines behind it, not into mail: they are
  // copied once, not twice. in_reply then says so; the caller drops a
  // reply begun for a message that is not answered.
  std::string* reply = nullptr;
  // What the reply goes to, which takes it in pieces as it grows.
  dos::Delivery* out = nullptr;
  const ReplyFrame* frame = nullptr;
  bool in_reply = false;
  // The reply's head stands in it already: quoted lines go straight
  // behind it (a message read again, below).
  bool head_put = false;
  // The lines quoted in front of the head outgrew what is held of them
  // (a piece, see delivery.h): they are not kept, and the message is read
  // again from the input once its head is known.
  bool requote = false;
  bool ended = false;  // it ends with its end line
};

// kUnfinished: a last message without end line in a file that is not at
// rest, which its writer may still be writing.
enum class Got { kMail, kEnd, kTooLong, kUnfinished };

// Says "Not enough memory" on standard error and ends with status 1.
[[noreturn]] void NeMem();

// The subject of a Subject: line (one that mailfile::IsHeader holds for),
// into sj as the reply carries it; false, sj untouched, when its value is
// empty. plain: str is known to hold no CR (dos::Line::plain), and, as a
// line the text reader hands out, no Ctrl-Z, so the value goes as it
// stands.
bool GetRealSub(std::string_view str, std::string& sj, bool plain = false);

// The sender of a From: line (plain as above), into fr as the reply carries it
// (see mailfile::AddReplyValue): behind the colon up to the first '@', of the
// address in angle brackets when there is one; false, fr untouched, when
// nothing is left.
bool GetRealFrom(std::string_view str, std::string& fr, bool plain = false);

// Reads the next message of fp into m.
//
// Got::kMail with m.automatic set: a message that is not to be answered.
Got GetOneMail(dos::TextReader& fp, Message& m);

// Appends the reply to m to fp, in m.frame; when m.in_reply, what it
// quotes and the head in front stand there already.
void PutOneMail(std::string& fp, const Message& m);

// Appends the lines of the reply to m in front of what it quotes.
void PutHead(std::string& fp, const Message& m);

// One run: answers ECHO.OUT of the current directory into ECHO.IN;
// returns the exit status.
int AnswerQueue();

#endif  // REBOUND_H_
