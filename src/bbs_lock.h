// The lock a BBS takes around each pass over a spool file it imports.
//
// The BBS imports a spool file one entry per pass. Each pass creates a lock
// file beside the spool file with O_CREAT|O_EXCL, named after it with its
// extension replaced by "lck" (mail.in: mail.lck), and removes it at the
// end of the pass; while a lock of someone else stands, the BBS waits.
// Entries appended under the same lock are never read half written, and
// never go into a file that the BBS is about to delete.
//
// Our lock holds the id of the process that made it, so that a lock left
// by a killed run is told from one held by a live process. It is whole
// when it appears: a file beside it holds the id, flushed, before it is
// linked to the lock's name. An empty lock, or any other, is the BBS's or
// someone else's, and is removed only when it is a regular file older than
// the BBS's own wait.
#ifndef BBS_LOCK_H_
#define BBS_LOCK_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "disk.h"

namespace dos {

// How long a lock held by someone else is waited for, and how often it is
// looked at again; how many bytes go out under one take of ours. Tests
// shorten the wait and the hold; off makes bbspost take no lock, only to
// show what the lock prevents.
struct LockPolicy {
  std::chrono::milliseconds wait{60 * 1000};
  std::chrono::milliseconds poll{100};
  // Each take flushes twice and is a chance for the BBS to lose a lock
  // race; 64 MiB keep a take to about a tenth of a second, which the
  // BBS, at one entry a pass, hardly notices.
  std::size_t hold = 64 * 1024 * 1024;
  // A foreign lock of this age has been left by a BBS that was stopped in
  // a pass: the BBS itself removes one after about 300 s.
  std::chrono::seconds stale{300};
  bool off = false;
};
LockPolicy& TheLockPolicy();

// The lock of the file at path: beside it, its name with the extension
// replaced by "lck", or with ".lck" added when it has none. Empty for an
// empty path.
std::string LockName(const std::string& path);

// Who holds a lock, as far as a look at it tells.
struct LockState {
  enum Holder {
    kNone,       // there is none
    kOther,      // the BBS's (empty) or someone else's, or not readable
    kLiveRun,    // ours, of a process that runs
    kKilledRun,  // ours, of a process that has ended
  };
  Holder holder = kNone;
  int pid = 0;  // the process id in a lock of ours
  FileId id;
  std::int64_t mtime_ns = 0;  // when it was made, as a file's mtime
};

// Looks at the lock at path without waiting and without changing it.
LockState LookAtLock(const std::string& path);

// Our lock of one file, taken for a take of up to TheLockPolicy().hold
// bytes of entries (several batches) and given back after it; the file it
// is made from stays beside it meanwhile, and goes with the object.
class BbsLock {
 public:
  explicit BbsLock(std::string path);
  ~BbsLock();
  BbsLock(const BbsLock&) = delete;
  BbsLock& operator=(const BbsLock&) = delete;

  // Takes the lock at path, waiting as the policy says while someone else
  // holds it; a lock that a killed run of ours left is taken over at once.
  // Returns 0, or an errno: EWOULDBLOCK, with busy() set, when someone
  // else held it for the whole wait.
  int Take();
  bool busy() const { return busy_; }
  // A foreign lock older than the policy's stale time was removed, as the
  // BBS would remove it; once per take at most.
  bool removed_stale() const { return removed_stale_; }

  // Removes the lock when we hold it, and only if it is still ours.
  void Release();

 private:
  int MakeTemp();
  int Place();

  std::string path_, temp_;
  bool held_ = false;
  bool busy_ = false;
  bool removed_stale_ = false;
  bool temp_made_ = false;
  bool no_links_ = false;  // the file system has no hard links
  FileId id_;              // of our lock file
  FileId temp_id_;         // of the file it is made from
};

// Removes what a killed run of ours left at path: the lock, when the
// process that made it has ended, and the file it was made from.
void ClearStaleLock(const std::string& path);

// Whether a lock, the file ours are made from, or the lock file of the
// turns on it (see run_lock.h) stands at path: only then can a killed run
// have left one to clear.
bool MaybeStale(const std::string& path);

}  // namespace dos

#endif  // BBS_LOCK_H_
