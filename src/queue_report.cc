/*
 * Turns what LookAtInput and LookAtOutput found into text, a line for an input or an output and a
 * total, without opening a queue file itself. InputLine and OutputLine also add their counts to
 * the caller's Tally and raise its status, which can only grow, so the order of the lines does not
 * change the final status. TotalLine reads the same Tally and so has to come after them. Names and
 * reasons go through Printable on their way into a line.
 */
#include "queue_report.h"

#include <ctime>

namespace dos {

namespace {

std::string Noun(std::uint64_t n, std::string_view one, std::string_view more) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : more);
}

std::string Messages(std::uint64_t n) { return Noun(n, "message", "messages"); }

// The separator goes in front of a part, not behind it, so callers need not know which part is the
// last; an empty part behind others would leave a stray ", ".
void Part(std::string& line, const std::string& part) {
  line.append(line.empty() ? "" : ", ").append(part);
}

// The messages in the work file, and what the next run does with them.
std::string WorkPart(const InputLook& in, Tally& t) {
  std::string n = Messages(in.in_work.count.messages) + " ";
  std::string where = " in " + Printable(in.work_name);
  // A run at work on it has not stopped: what it leaves is for later.
  const int stopped = in.at_work != 0 ? kMailWaits : kLookAtIt;
  switch (in.work) {
    case Work::kHeld:
      // All of it converted: kept only for a writer that may add to it.
      if (in.in_work.count.messages == 0) {
        // Raises no status: with no message left to convert, the file alone does not count as
        // waiting mail.
        return Printable(in.work_name) + " kept for its writer since " +
               TimeOfDay(in.held_since_ns);
      }
      t.Raise(kMailWaits);
      return n + "held back" + where + " since " + TimeOfDay(in.held_since_ns);
    case Work::kStopped:
      t.Raise(stopped);
      return n + (in.at_work != 0 ? "with a record" : "stopped with a record") +
             where;
    case Work::kNoRecord:
      t.Raise(stopped);
      return n + "claimed" + where + " by a run that has no record yet";
    case Work::kUnusable:
      t.Raise(stopped);
      return n + "stopped" + where +
             " with a record that cannot be used (converted again from its "
             "start)";
    case Work::kNone:
      break;
  }
  return {};
}

// Reasons with counts 2 and 1 and 4 others read "7 messages set aside in A.BAD: 2 first; 1 second;
// 4 for other reasons".
std::string AsidePart(const InputLook& in) {
  std::string part = Messages(in.aside.count.messages) + " set aside in " +
                     Printable(in.aside_name) + ":";
  bool first = true;
  for (const auto& [reason, n] : in.aside.count.reasons) {
    part.append(first ? " " : "; ").append(std::to_string(n)).append(" ");
    part.append(reason.empty() ? "with no X-Set-Aside: line"
                               : Printable(reason));
    first = false;
  }
  if (std::uint64_t n = in.aside.count.other_reasons) {
    part.append("; ").append(std::to_string(n)).append(" for other reasons");
  }
  return part;
}

}  // namespace

std::string InputLine(const InputLook& in, Tally& t) {
  std::string parts;
  std::uint64_t waiting = 0;
  if (in.input.count.messages > 0) {
    Part(parts, Messages(in.input.count.messages) + " waiting");
    waiting += in.input.count.messages;
  }
  if (in.at_work != 0) {
    Part(parts, "at work by a run, process " + std::to_string(in.at_work));
    t.Raise(kMailWaits);
  }
  if (in.work != Work::kNone) {
    Part(parts, WorkPart(in, t));
    // Counted from where the next run goes on, so messages already converted are not in the sum.
    waiting += in.in_work.count.messages;
  }
  // LookAtInput counts the kept rest only when there is no work file, so the same messages are not
  // added twice.
  if (in.kept.count.messages > 0) {
    Part(parts, Messages(in.kept.count.messages) + " in the kept rest " +
                    Printable(in.kept_name));
    waiting += in.kept.count.messages;
  }
  for (const auto& [name, hidden] : in.hidden) {
    if (hidden.count.messages == 0) continue;
    std::string where = " in " + Printable(name);
    Part(parts, Messages(hidden.count.messages) +
                    (in.delivering != 0
                         ? " hidden by a delivery at work, process " +
                               std::to_string(in.delivering) + "," + where
                         : " left by a killed delivery" + where +
                               ", which its retry gives back"));
    waiting += hidden.count.messages;
  }
  if (in.aside.count.messages > 0) {
    Part(parts, AsidePart(in));
    // Kept out of waiting: no run takes these up by itself, and the total shows them apart.
    t.aside += in.aside.count.messages;
    t.Raise(kLookAtIt);
  }
  if (waiting > 0) t.Raise(kMailWaits);
  // Only the status tells of it here; the texts in unreadable are left to the caller. The line may
  // still read "nothing waiting" then.
  if (!in.unreadable.empty()) t.Raise(kLookAtIt);
  t.waiting += waiting;
  return Printable(in.name) + ": " +
         (parts.empty() ? "nothing waiting" : parts) + "\n";
}

std::string OutputLine(const OutputLook& out, bool replies, std::int64_t now,
                       std::int64_t wait_ns, std::int64_t stale_ns, Tally& t) {
  std::uint64_t n = out.entries.whole;
  std::string line = Printable(out.name) + ": ";
  if (replies) {
    line += Noun(n, "reply", "replies") + " waiting for the mail software";
    t.replies += n;
  } else {
    line += Noun(n, "entry", "entries") + " waiting for the BBS";
    t.entries += n;
  }
  if (n > 0) t.Raise(kMailWaits);
  if (out.entries.half) {
    line += ", and the front part of one that a killed run left";
    t.Raise(kLookAtIt);
  }
  const LockState& lock = out.lock;
  std::string lock_name = Printable(out.lock_name);
  switch (lock.holder) {
    case LockState::kNone:
      break;
    case LockState::kLiveRun:
      line += "; " + lock_name + " held by bbspost, process " +
              std::to_string(lock.pid) + ", at work";
      t.Raise(kMailWaits);
      break;
    case LockState::kKilledRun:
      line += "; " + lock_name + " left by bbspost, process " +
              std::to_string(lock.pid) +
              ", which has ended (the next run removes it)";
      t.Raise(kLookAtIt);
      break;
    case LockState::kOther: {
      // A lock stamped later than now, as after a clock change, counts as age 0 instead of a
      // negative one.
      std::int64_t age = now > lock.mtime_ns ? now - lock.mtime_ns : 0;
      line += "; " + lock_name + " held by the BBS or another program for " +
              std::to_string(age / 1000000000) + " s";
      // The longer limit has to be tested first. With wait_ns at 10 s and stale_ns at 60 s, an age
      // of 75 s ends here, 20 s in the next branch, and 10 s exactly in the last, as a limit must
      // be passed to count.
      if (age > stale_ns) {
        line += ", longer than the BBS waits (the next run removes it)";
        t.Raise(kLookAtIt);
      } else if (age > wait_ns) {
        line += ", longer than bbspost waits";
        t.Raise(kLookAtIt);
      } else {
        t.Raise(kMailWaits);
      }
      break;
    }
  }
  if (!out.unreadable.empty()) t.Raise(kLookAtIt);
  return line + "\n";
}

std::string TotalLine(const Tally& t) {
  return "total: " + Messages(t.waiting) + " waiting, " +
         std::to_string(t.aside) + " set aside, " +
         Noun(t.entries, "entry", "entries") + " waiting for the BBS, " +
         Noun(t.replies, "reply", "replies") +
         " waiting for the mail software\n";
}

std::string TimeOfDay(std::int64_t ns) {
  std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  char text[32];
  // When strftime returns 0 the contents of text are unspecified, so the fixed words are returned
  // instead of the buffer.
  if (localtime_r(&seconds, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return "an unknown time";
  }
  return text;
}

std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Where char is signed, a byte such as 0xE4 would compare as -28 and be taken for a control
    // byte; as unsigned it is 228 and stays.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

}  // namespace dos
