// What a failed write of a conversion was of, for the line about it.
#ifndef WRITE_FAILURE_H_
#define WRITE_FAILURE_H_

namespace dos {

struct WriteFailure {
  enum class Of {
    kOutput,     // the output file
    kRecord,     // the progress record that must stand before it is written
    kAside,      // a message to set aside (Delivery::aside_failure)
    kAsideTurn,  // the same, as the set-aside file's turn was not to be had
                 // (another run's for the whole wait, a file of another
                 // user, beside a killed run's unfinished message)
    kLockBusy,   // the BBS's lock of the output: someone else held it for
                 // the whole wait
    kLock,       // the BBS's lock, which could not be made
  };
  Of of = Of::kOutput;
  int err = 0;  // the errno of the failure
};

}  // namespace dos

#endif  // WRITE_FAILURE_H_
