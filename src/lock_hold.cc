#include "lock_hold.h"

#include <utility>

#include "bbs_lock.h"

namespace dos {

LockHold::LockHold(std::string lock) : path_(std::move(lock)) {}

LockHold::~LockHold() = default;

int LockHold::Take() {
  if (!lock_) lock_ = std::make_unique<BbsLock>(path_);
  int err = lock_->Take();
  removed_stale_ = removed_stale_ || lock_->removed_stale();
  if (err != 0) refused_ = lock_->busy() ? Refused::kBusy : Refused::kFailed;
  return err;
}

void LockHold::Begin(std::size_t bytes, Checked checked) {
  state_ = State::kFirst;
  held_ = bytes;
  checked_ = std::move(checked);
}

void LockHold::Add(std::size_t bytes) {
  state_ = State::kMore;
  held_ += bytes;
}

bool LockHold::full() const { return held_ >= TheLockPolicy().hold; }

void LockHold::Release(bool made) {
  lock_->Release();
  // All else the hold changed in the directory is the lock's coming and
  // going: flushed once, before the conversion settles. A lock that a
  // power cut brings back holds our pid, and the next run removes it.
  if (!made) unsynced_ = true;
}

int LockHold::TakeEndedEarly() { return std::exchange(ended_early_, 0); }

}  // namespace dos
