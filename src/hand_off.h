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

#include <string>
#include <vector>

namespace dos {

// How a command ended.
struct Ended {
  bool exited = false;  // it exited, with status; else a signal ended it
  int status = 0;
  int signal = 0;
  bool ok() const { return exited && status == 0; }
};

class HandOff {
 public:
  virtual ~HandOff() = default;
  // Runs argv (argv[0] the command's path, not looked up on PATH) with
  // the file open at in as its standard input, read from its start, and
  // waits for it to end. 0, with how it ended, or the errno of why it
  // could not be run.
  virtual int Run(const std::vector<std::string>& argv, int in,
                  Ended& ended) = 0;
};

// The hand-off the programs use: a real process, unless a test put
// another in this thread.
HandOff& TheHandOff();

// Puts h in place of the current hand-off of this thread (null: the real
// one again) and returns the one it replaces.
HandOff* UseHandOff(HandOff* h);

// How a command ended, for a line: "ended with status 75", "was killed by
// signal 9".
std::string HowItEnded(const Ended& ended);

}  // namespace dos

#endif  // HAND_OFF_H_
