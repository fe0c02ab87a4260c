// The hold of the BBS's lock of an output (see bbs_lock.h), as a delivery
// takes it for its batches. One take serves the batches of up to
// TheLockPolicy().hold bytes: the first is written, flushed and checked
// under it; the others are appended behind, and the hold's end flushes
// them and checks once more before the lock goes. What stood at the check
// is kept, for when the batches behind it turn out not to be delivered.
#ifndef LOCK_HOLD_H_
#define LOCK_HOLD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "set_aside.h"

namespace dos {

class BbsLock;

class LockHold {
 public:
  explicit LockHold(std::string lock);
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

  // Why a take of the lock failed, the last time one did.
  enum class Refused {
    kNone,
    kBusy,    // someone else held it for the whole wait
    kFailed,  // it could not be made
  };

  // Where the conversion stood at the check of the hold's first batch.
  struct Checked {
    std::uint64_t done = 0;   // in the input
    std::uint64_t aside = 0;  // the set-aside file's length behind it
    AsideTally tally;         // of the messages set aside before it
  };

  // Takes the lock for a hold: 0 or an errno, refused() telling why.
  int Take();
  Refused refused() const { return refused_; }
  // A foreign lock older than the BBS's own wait was removed by a take.
  bool removed_stale() const { return removed_stale_; }

  // The hold begins: its first batch, of bytes, went out and was checked
  // with the conversion at checked.
  void Begin(std::size_t bytes, Checked checked);
  // A batch of bytes went behind the checked one.
  void Add(std::size_t bytes);
  bool holding() const { return state_ != State::kFree; }
  // Batches went behind the first one, unflushed.
  bool more() const { return state_ == State::kMore; }
  // The hold has written its share.
  bool full() const;
  const Checked& checked() const { return checked_; }

  // The hold ends: what it appended is flushed and checked by the caller,
  // then the lock goes with Release.
  void End() { state_ = State::kFree; }
  // Gives the lock back. made: the file the hold wrote was made under it,
  // its name flushed there, which flushed the lock's coming too; else
  // that is left for Synced.
  void Release(bool made);

  // The lock came and went since the directory was flushed.
  bool unsynced() const { return unsynced_; }
  void Synced() { unsynced_ = false; }

  // The error of a hold that ended before the conversion waited for
  // something else (Delivery::LetGo), for its next write.
  void EndedEarly(int err) { ended_early_ = err; }
  int TakeEndedEarly();

 private:
  enum class State {
    kFree,
    kFirst,  // the first batch is checked
    kMore,   // batches went behind it
  };

  std::string path_;
  std::unique_ptr<BbsLock> lock_;  // made at the first take
  State state_ = State::kFree;
  std::size_t held_ = 0;  // bytes written in this hold
  Checked checked_;
  Refused refused_ = Refused::kNone;
  bool removed_stale_ = false;
  bool unsynced_ = false;
  int ended_early_ = 0;
};

}  // namespace dos

#endif  // LOCK_HOLD_H_
