#include "aside_turn.h"

#include <cerrno>
#include <chrono>

#include "bbs_lock.h"
#include "set_aside.h"

namespace dos {

int AsideTurn::Take(const std::function<void()>& let_go, bool comparing) {
  if (turn_.held()) return 0;
  if (busy_) return refusal_.empty() ? EWOULDBLOCK : EAGAIN;
  const std::string turn = TurnName(aside_);
  int err = turn_.Take(turn, std::chrono::milliseconds{0});
  if (err == EWOULDBLOCK) {
    let_go();
    err = turn_.Take(turn, TheLockPolicy().wait);
  }
  busy_ = err == EWOULDBLOCK;
  if (err == 0 && turn_.found() && !comparing && !EndsWhole(aside_)) {
    // A run killed as it appended a message left its front part: that
    // run's conversion, resumed, finishes or cuts it first. The turn's
    // file stays, so that every run finds it so until then.
    turn_.Leave();
    busy_ = true;
    refusal_ =
        "a killed run's message stands unfinished at its end; its input's "
        "next conversion sees to it first";
    return EAGAIN;
  }
  return err;
}

void AsideTurn::Refused(int err) {
  if (refusal_.empty()) refusal_ = turn_.Refusal(err);
}

}  // namespace dos
