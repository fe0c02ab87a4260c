// The lines of the queue report and the exit status they call for.
//
// One line per input, one per output, and a total:
//   A.OUT: 3 messages waiting, 2 messages set aside in A.BAD: 2 message without
//   Subject: line \pktspool\mail.in: 12 entries waiting for the BBS; locked by
//   the BBS for 2 s total: 3 messages waiting, 2 set aside, 12 entries waiting
//   for the BBS, 0 replies waiting for the mail software
#ifndef QUEUE_REPORT_H_
#define QUEUE_REPORT_H_

#include <cstdint>
#include <string>

#include "queue_look.h"

namespace dos {

// Exit statuses of the report, the greatest that applies.
inline constexpr int kNothingWaits = 0;
inline constexpr int kMailWaits = 1;     // mail waits for a run, or output
                                         // for the BBS or the mail software
inline constexpr int kNoControl = 2;     // "BBSPOST.DAT" cannot be read
inline constexpr int kLookAtIt = 3;      // set aside, stopped, stale lock...
inline constexpr int kReportFailed = 4;  // memory exhausted

// What the report has counted so far.
struct Tally {
  std::uint64_t waiting = 0, aside = 0, entries = 0, replies = 0;
  int status = kNothingWaits;

  void Raise(int s) {
    if (s > status) status = s;
  }
};

// The line of an input, counted into t.
std::string InputLine(const InputLook& in, Tally& t);

// The line of an output: a spool file of the BBS, or with replies
// ECHO.IN; now is the time of day as Disk::Now() gives it, wait_ns how
// long bbspost waits for a foreign lock, stale_ns the age at which it
// removes one, as the BBS does.
std::string OutputLine(const OutputLook& out, bool replies, std::int64_t now,
                       std::int64_t wait_ns, std::int64_t stale_ns, Tally& t);

std::string TotalLine(const Tally& t);

// A local time of day, as in "2026-12-20 19:04:55".
std::string TimeOfDay(std::int64_t ns);

// A text as a line of the report shows it: control bytes as '?', so that
// what a sender wrote cannot move the terminal's cursor or end the line.
std::string Printable(std::string_view text);

}  // namespace dos

#endif  // QUEUE_REPORT_H_
