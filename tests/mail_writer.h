// Mail software at work beside the programs, for the race tests: a process
// that appends numbered messages to a mail exchange file.
#ifndef MAIL_WRITER_H_
#define MAIL_WRITER_H_

#include <sys/types.h>

#include <chrono>
#include <string>

#include "station.h"

// Message i of the race tests, and the entry bbspost makes of it.
// The body of message i: every 100th, from the 50th, of 320 KB, which goes
// out in pieces.
std::string RaceBody(int i);
std::string RaceMessage(int i);
std::string RaceEntry(int i);
// The reply rebound makes of message i, with MYCALL MYSTN.
std::string RaceReply(int i);

// Message i when refused: one that both programs set aside, as the BBS
// takes no addressee of more than 6 characters and a reply quotes no more
// than 1023 lines.
std::string RefusedMessage(int i);

// The one input of a race test's station and the files a run makes of it,
// relative to the station: bbspost's A.OUT into MAIL.IN, rebound's
// ECHO.OUT into ECHO.IN.
struct RaceFiles {
  std::string input, work, output, aside;
  std::string (*converted)(int i) = nullptr;  // RaceEntry or RaceReply
};
// Writes program's control file into s, where it has one, and gives the
// files.
RaceFiles LayRaceStation(const Station& s, Program program);

// A process that appends messages 0 to n - 1 to path one by one, each
// with an open, one write and a close, as mail software does, and a pause
// of up to max_pause after each. In parts: each message in three writes,
// cut at random bytes, with pauses of up to 2 ms between them and the file
// held open, as mail software that writes a message as its lines arrive.
// With refuse_every, every refuse_every-th message is refused. It ends
// with status 0 when all went well.
pid_t StartMailWriter(const std::string& path, int n,
                      std::chrono::microseconds max_pause, unsigned seed,
                      bool in_parts = false, int refuse_every = 0);

#endif  // MAIL_WRITER_H_
