#include "message_count.h"

#include "mailfile.h"

namespace dos {

namespace {

// The reason of the message being counted: its set-aside line, the first
// that is not empty (behind an end line that a bbspost message begins
// with), or none.
class Reason {
 public:
  explicit Reason(bool wanted) : pending_(wanted) {}

  bool pending() const { return pending_; }
  const std::string& value() const { return value_; }

  void Look(const Line& line, bool first, Split split) {
    if (!pending_ || line.tail || line.text.empty()) return;
    if (first && split == Split::kPost &&
        mailfile::IsEndLine(line.text, line.stray)) {
      return;
    }
    pending_ = false;
    if (mailfile::IsHeader(line.text, mailfile::kSetAside)) {
      value_ = mailfile::ValueStart(line.text);
    }
  }

 private:
  bool pending_;
  std::string value_;
};

// An end line, told as the programs tell it: on a line's first piece.
bool IsEnd(const Line& line) {
  return !line.tail && mailfile::IsEndLine(line.text, line.stray);
}

// Reads on to the end line of the message; true when one closed it.
// Lines without '/' are passed over a run at a time: none is an end line.
bool SkipToEnd(TextReader& in, Line& line, Reason& reason, Split split,
               bool& blank) {
  for (;;) {
    if (!blank && !reason.pending()) in.LinesWithout('/', '/');
    if (!in.Next(line)) return false;
    if (IsEnd(line)) return true;
    if (!line.tail && !line.text.empty()) blank = false;
    reason.Look(line, false, split);
  }
}

void Add(Counted& c, const Reason& reason, bool closed, bool reasons) {
  ++c.messages;
  c.open_end = !closed;
  if (!reasons) return;
  std::string kind = ReasonKind(reason.value());
  if (auto it = c.reasons.find(kind); it != c.reasons.end()) {
    ++it->second;
  } else if (c.reasons.size() < kMaxReasons) {
    c.reasons.emplace(std::move(kind), 1);
  } else {
    ++c.other_reasons;
  }
}

Counted CountPost(TextReader& in, bool reasons) {
  Counted c;
  Line line;
  // The line a message begins with is never taken for an end line.
  while (in.Next(line)) {
    bool blank = line.text.empty();
    Reason reason(reasons);
    reason.Look(line, true, Split::kPost);
    bool closed = SkipToEnd(in, line, reason, Split::kPost, blank);
    // Empty lines behind the last message are no message.
    if (!closed && blank) break;
    Add(c, reason, closed, reasons);
    if (!closed) break;
  }
  return c;
}

Counted CountAnswer(TextReader& in, bool reasons) {
  Counted c;
  Line line;
  for (;;) {
    do {
      if (!in.Next(line)) return c;
    } while (line.text.empty() && !line.more);  // empty lines before a message
    Reason reason(reasons);
    bool closed = IsEnd(line);  // a message of no lines
    if (!closed) {
      reason.Look(line, true, Split::kAnswer);
      bool blank = false;
      closed = SkipToEnd(in, line, reason, Split::kAnswer, blank);
    }
    Add(c, reason, closed, reasons);
    if (!closed) return c;
  }
}

}  // namespace

std::string ReasonKind(std::string_view reason) {
  std::size_t first = reason.find('"');
  std::size_t last = reason.rfind('"');
  if (first == std::string_view::npos || last == first) {
    return std::string(reason);
  }
  std::string kind(reason.substr(0, first + 1));
  return kind.append("...").append(reason.substr(last));
}

Counted CountMessages(TextReader& in, Split split, bool reasons) {
  in.InPieces();
  return split == Split::kPost ? CountPost(in, reasons)
                               : CountAnswer(in, reasons);
}

Entries CountEntries(TextReader& in) {
  Entries e;
  Line line;
  in.InPieces();
  for (;;) {
    if (!in.LinesWithout('/', '/').bytes.empty()) e.half = true;
    if (!in.Next(line)) break;
    // Without its line end it is a write cut short by a kill.
    if (line.ended && IsEnd(line)) {
      ++e.whole;
      e.half = false;
    } else {
      e.half = true;
    }
  }
  return e;
}

}  // namespace dos
