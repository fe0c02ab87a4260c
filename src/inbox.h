// The input side of a conversion, for an input that the mail software
// keeps writing to while the programs run.
//
// The input is claimed before it is read: renamed, in its directory, to a
// work name of its own. The mail software's next message then makes a new
// input, which the next run takes; one that had opened the old name just
// before still lands in the claimed file, so the claim waits until no one
// holds it open for writing. The work file goes once its mail stands in
// the output; a conversion that stops puts the unconverted rest back under
// the input's name, or, when new mail has arrived there meanwhile, keeps
// it beside the input to be taken first by the next run, so order holds.
//
// A message the converter cannot handle is set aside, whole and in its own
// bytes, into a visible file beside the input: its DOS name with the
// extension "BAD" ("ECHO.OUT" -> "ECHO.BAD", "A" -> "A.BAD"), appended to
// and never overwritten, so that it holds whole messages one after
// another; one that ended without an end line gets one. The converter
// puts such a message to the Delivery (SetAside) between its entries and
// goes on behind it: it travels in the batches as an entry does. The lines
// about the messages set aside are said when the work file is settled, by
// the run that settles it, with the exit status they call for.
//
// Beside the input stand hidden files named from its name (beside.h).
//
// Runs at once never share an input: a run that finds one locked by
// another (.name.lock, see run_lock.h) leaves it to that run. Runs that
// write the same output take turns on it, so that a conversion's entries
// stand together where its record says.
#ifndef INBOX_H_
#define INBOX_H_

#include <cstdint>
#include <functional>
#include <string>

#include "delivery.h"
#include "text_reader.h"

namespace dos {

// Exit status: the run ended normally but left mail unconverted, or
// unanswered, for the next run.
inline constexpr int kMailLeft = 3;

// How a converter's pass over a claimed file ended.
struct Outcome {
  bool stopped = false;    // mail stays unconverted
  std::uint64_t rest = 0;  // where it begins, when stopped
  int status = 0;          // the exit status it calls for
  std::string reason;      // why it stopped, for the line about the input
  std::string line;        // a whole line to say as it stands
  // Stopped, status 0, at a last message without end line (or a last line
  // without line end) in a file that is not at rest (see at_rest.h): its
  // writer may be writing it still.
  bool held_back = false;
};

struct Job {
  std::string program;     // names the lines said
  std::string name;        // the input's DOS name
  std::string what;        // what the program does to mail: "converted"
  std::string undone;      // what its mail left is: "unconverted"
  bool tell_rest = false;  // the line about a stop says where the rest is
  // A stopped conversion leaves the work file in place, with a record of
  // where the next run goes on, rather than a copy of its rest: where a
  // message stands in it is part of what the converter made of it.
  bool stay_in_place = false;
  int unreadable_status = kMailLeft;  // the input exists, cannot be read
  // Only finish a conversion that an interrupted run left, if there is
  // one, so that it goes into a shared output before new mail does.
  bool interrupted_only = false;
  DeliverySetup out;  // path, head, reopen and the record's key
  // The lock file of the turns on the output (none: ""), and what a line
  // calls the output.
  std::string turn;
  std::string output_name;
  // The input is the output of another program's conversion, named by
  // that conversion's input ("ECHO.OUT" for ECHO.IN; none: ""): it is
  // claimed only in the turn on it that the writer takes (TurnName of the
  // input), and not while a conversion of the writer's that was cut short
  // stands unfinished in it, as the run that goes on with that conversion
  // compares what the input holds.
  std::string writer;
  // Converts the messages of in, which is at the start of a message, into
  // entries put to out, and flushes out before it returns.
  std::function<Outcome(TextReader& in, Delivery& out)> convert;
};

struct Drained {
  bool found = false;    // there was mail to convert
  bool busy = false;     // another run at work on the input has it
  int status = 0;        // of the last pass, or of a failure to settle
  bool stopped = false;  // mail stays unconverted (not only set aside)
  // Another run held the turn on the output for the whole wait.
  bool turn_busy = false;
  // An unfinished conversion stays for the next run to go on with: more
  // entries in its output before then would come between its own.
  bool unfinished = false;
};

// Converts what is queued under the job's input: the work file of an
// interrupted run first, then a kept rest, then the input itself. Stops
// at the first that stops. Says its lines on standard error.
Drained Drain(Job& job);

}  // namespace dos

#endif  // INBOX_H_
