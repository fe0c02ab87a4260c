// Handing a message to another program: a command run with the message on
// its standard input, as mail is handed to sendmail(1).
//
// Only the command's exit status tells whether it took the message, so
// that is all a hand-off reports. The message is read from a file the
// caller opened through the file-system seam (disk.h), not written into a
// pipe: a command whose caller is killed while it reads goes on to the end
// of the message, and never takes the front part of one for all of it.
//
// Tests put a hand-off of their own in its place with UseHandOff, for the
// thread that calls it, as they put a simulated disk in place of the real
// one: there the hand-off is a step on that disk that a crash may cut.
#ifndef HAND_OFF_H_
#define HAND_OFF_H_

#include <chrono>
#include <string>
#include <vector>

namespace dos {

// How a command ended.
struct Ended {
  bool exited = false;  // it exited, with status; else a signal ended it
  int status = 0;
  int signal = 0;
  // Not zero when it ran past its time limit and was stopped: the limit.
  std::chrono::seconds stopped{0};
  // Taken, by its own word: even a command stopped at its limit may have
  // ended 0 first, and then it has the message.
  bool ok() const { return exited && status == 0; }
};

// How long a stopped command has to end on SIGTERM (to clean up the
// message it has half taken) before SIGKILL ends it.
inline constexpr std::chrono::seconds kStopGrace{5};

class HandOff {
 public:
  virtual ~HandOff() = default;
  // Runs argv (argv[0] the command's path, not looked up on PATH) with
  // the file open at in as its standard input, read from its start, and
  // waits for it to end, at most limit or until an ending signal comes
  // (EndingHeld): then its process group (its own) gets SIGTERM, and
  // SIGKILL kStopGrace later. 0, with how it ended, or
  // the errno of why it could not be run.
  virtual int Run(const std::vector<std::string>& argv, int in,
                  std::chrono::seconds limit, Ended& ended) = 0;
};

// The hand-off the programs use: a real process, unless a test put
// another in this thread.
HandOff& TheHandOff();

// Puts h in place of the current hand-off of this thread (null: the real
// one again) and returns the one it replaces.
HandOff* UseHandOff(HandOff* h);

// Holds the signals that would end the caller (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM) for as long as it lives: one that comes is caught, not obeyed,
// and stops a command that the real hand-off runs meanwhile as its limit
// would have. A caller holds them from before a hand-off until what the
// command took is on record, so that no such signal ends it between the
// two. Holds nest (the outermost counts); one ignored stays ignored.
class EndingHeld {
 public:
  EndingHeld();
  ~EndingHeld();
  EndingHeld(const EndingHeld&) = delete;
  EndingHeld& operator=(const EndingHeld&) = delete;
};

// The ending signal that came while the last hold lasted, 0 when none
// came. It would have ended the caller: the caller keeps what the command
// took, stops, and ends with it.
int EndingSignal();

// How a command ended, for a line: "ended with status 75", "was killed by
// signal 9", "did not end within 300 s and was stopped".
std::string HowItEnded(const Ended& ended);

}  // namespace dos

#endif  // HAND_OFF_H_
