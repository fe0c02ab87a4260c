// The turn on a set-aside file, shared by the inputs of one base name (see
// run_lock.h), from a conversion's first look at the file to its end: one
// run at a time appends to it, and what a conversion cuts back is its own.
// A run waits once at most.
#ifndef ASIDE_TURN_H_
#define ASIDE_TURN_H_

#include <functional>
#include <string>
#include <utility>

#include "run_lock.h"

namespace dos {

class AsideTurn {
 public:
  // aside: the set-aside file.
  explicit AsideTurn(std::string aside) : aside_(std::move(aside)) {}

  // Takes the turn, once: 0 or an errno. let_go is called before the wait
  // for another run, so that the BBS does not wait meanwhile. comparing:
  // the resuming conversion compares the file first, and sees to a
  // message it left unfinished there itself.
  int Take(const std::function<void()>& let_go, bool comparing);
  bool held() const { return turn_.held(); }

  // Why the turn was not taken, for the line; empty when another run held
  // it for the whole wait.
  const std::string& refusal() const { return refusal_; }
  // The take failed with err: its refusal, unless one is told already.
  void Refused(int err);
  void ClearRefusal() { refusal_.clear(); }

 private:
  std::string aside_;
  RunLock turn_;
  bool busy_ = false;  // not to be had in this conversion
  std::string refusal_;
};

}  // namespace dos

#endif  // ASIDE_TURN_H_
