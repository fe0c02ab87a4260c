// A run's hold on what it works on, so that runs at once never take over
// each other's work: an input with the files beside it, or an output that
// runs share and take turns on.
//
// The hold is a lock (flock) on a hidden file beside what it guards, kept
// for as long as the run works on it. The lock dies with its process, so
// what a killed run held is free at once, and its files are taken over as
// before. The file is opened or made with OpenSafe (see disk.h), mode
// 0600, so that no one but the station's user can open it to lock it; one
// that another user made is refused. It is removed while still locked, so
// a run that locked it in that moment finds its name gone and tries again.
// A run waits for a lock at most a bounded time: a run that is stopped,
// or hangs, holds up the others only that long each.
#ifndef RUN_LOCK_H_
#define RUN_LOCK_H_

#include <chrono>
#include <string>

#include "disk.h"

namespace dos {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Locks the file at path, made when missing. While another run holds
  // it, waits for up to wait (none: not at all), then fails with
  // EWOULDBLOCK; Busy() tells of it then. Returns 0 or an errno: one of
  // OpenSafe's refusals for what stands there, or kForeign for a file
  // that neither this user, root nor the directory's owner owns.
  int Take(const std::string& path, std::chrono::milliseconds wait);

  // Removes the file and gives the lock back, when held.
  void Release();
  // Gives the lock back, when held, and leaves the file, so that the next
  // run finds it standing as this one did.
  void Leave();

  bool held() const { return fd_ >= 0; }

  // Taken after a wait, from a run that ended without giving it back: one
  // that was killed at work, whose work may not be settled yet.
  bool inherited() const { return inherited_; }
  // The file taken stood already, waited for or not: left by a run that
  // ended without giving it back (or brought back by a power cut).
  bool found() const { return found_; }

  // After a take that failed with EWOULDBLOCK or kForeign, for the line
  // about it: ".mail.lck.turn held by process 4711 for 60 s", or
  // ".mail.lck.turn is a file of another user". Empty after others.
  std::string Refusal(int err) const;

 private:
  std::string path_;
  int fd_ = -1;
  FileId id_;
  bool inherited_ = false;
  bool found_ = false;
  // Of the last take that found the lock held.
  int holder_ = 0;
  std::chrono::milliseconds waited_{0};
};

// The lock file of the turns on the file at path: beside it, hidden, its
// name in lower case, so that every spelling of the name meets there.
std::string TurnName(const std::string& path);

// The process that holds a lock (flock) on the file id, as /proc/locks
// tells without taking or waiting for it; 0 when none does or it cannot
// be told.
int FlockHolder(const FileId& id,
                const std::string& proc_locks = "/proc/locks");

// A wait as the lines tell it: "60 s", "250 ms".
std::string Shown(std::chrono::milliseconds wait);

}  // namespace dos

#endif  // RUN_LOCK_H_
