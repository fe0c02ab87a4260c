// What waits in a station, as its files tell, for the queue report: the
// mail of each input and the files beside it, and the entries of each
// output with the lock in front of it.
//
// Only looks: nothing is changed, no lock taken, nothing waited for. Every
// file is read by the programs' own reader and split into messages by the
// rule of the program that takes it (message_count.h).
#ifndef QUEUE_LOOK_H_
#define QUEUE_LOOK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bbs_lock.h"
#include "message_count.h"

namespace dos {

// A file of mail looked at: whether it is there, and its count.
struct Looked {
  bool there = false;
  Counted count;
};

// The state of a work file, the claimed input.
enum class Work {
  kNone,
  kHeld,      // a last message held back until its writer is done
  kStopped,   // a run stopped with its record: the next goes on from it
  kNoRecord,  // claimed by a run that stopped before its record
  kUnusable,  // its record cannot be used: converted again from its start
};

struct InputLook {
  std::string name;  // the DOS name, as the control line gives it
  Looked input;      // NAME itself, in every spelling
  Work work = Work::kNone;
  std::string work_name;  // .name.work
  Looked in_work;         // from where the next run goes on with it
  std::int64_t held_since_ns = 0;
  std::string kept_name;  // .name.kept
  Looked kept;
  std::string aside_name;  // BASE.BAD
  Looked aside;            // with the reasons
  // The process of a run at work on the input now, as the lock it holds
  // on .name.lock (flock) tells; 0 when none is.
  int at_work = 0;
  // What the mail server's delivery agent left hidden beside the input,
  // killed (or at work: the process of its lock, else 0), that its next
  // delivery gives back (deliver_once.h).
  std::vector<std::pair<std::string, Looked>> hidden;
  int delivering = 0;
  // Lines that tell of a file that could not be read.
  std::vector<std::string> unreadable;
};

// Looks at what waits under the input of DOS name name, split as split.
InputLook LookAtInput(std::string_view name, Split split);

struct OutputLook {
  std::string name;  // the DOS name the programs write it under
  bool there = false;
  Entries entries;
  std::string lock_name;  // empty when it has no lock
  LockState lock;
  std::vector<std::string> unreadable;
};

// Looks at an output and the lock (none when lock is empty) in front of it.
OutputLook LookAtOutput(std::string_view name, const std::string& path,
                        const std::string& lock);

}  // namespace dos

#endif  // QUEUE_LOOK_H_
