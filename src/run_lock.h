// A run's hold on what it works on, so that runs at once never take over
// each other's work: an input with the files beside it, or an output that
// runs share and take turns on.
//
// The hold is a lock (flock) on a hidden file beside what it guards, kept
// for as long as the run works on it. The lock dies with its process, so
// what a killed run held is free at once, and its files are taken over as
// before. The file is opened or made with OpenSafe (see disk.h); it is
// removed while still locked, so a run that locked it in that moment finds
// its name gone and tries again.
#ifndef RUN_LOCK_H_
#define RUN_LOCK_H_

#include <string>

#include "disk.h"

namespace dos {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Locks the file at path, made when missing. With wait, waits while
  // another run holds it; without, fails with EWOULDBLOCK then. Returns 0
  // or an errno (one of OpenSafe's refusals for what stands there).
  int Take(const std::string& path, bool wait);

  // Removes the file and gives the lock back, when held.
  void Release();

  bool held() const { return fd_ >= 0; }

  // Taken after a wait, from a run that ended without giving it back: one
  // that was killed at work, whose work may not be settled yet.
  bool inherited() const { return inherited_; }

 private:
  std::string path_;
  int fd_ = -1;
  FileId id_;
  bool inherited_ = false;
};

// The lock file of the turns on the file at path: beside it, hidden, its
// name in lower case, so that every spelling of the name meets there.
std::string TurnName(const std::string& path);

}  // namespace dos

#endif  // RUN_LOCK_H_
