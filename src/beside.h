// The hidden files that the programs keep beside an input.
//
// Their names are made from the input's DOS name in lower case, so that
// every spelling of it finds them without a look through the directory:
//   .name.work        the claimed input, being converted
//   .name.record      its progress record (see progress.h)
//   .name.record.new  the record while it is being written
//   .name.handed      how far its entries stand in an output a BBS takes up
//   .name.rest        the unconverted rest while it is being written
//   .name.kept        an unconverted rest that waits for the next run
//   .name.lock        locked by the run at work on the input (run_lock.h)
//   .name.mail        a message on its way to a command (hand_off.h)
#ifndef BESIDE_H_
#define BESIDE_H_

#include <optional>
#include <string>
#include <string_view>

namespace dos {

struct Beside {
  std::string input;  // left empty: the input itself is looked up apart
  std::string work, record, record_tmp, handed, temp, kept, lock, mail;
};

// The files beside the input of DOS name name; none when the name can name
// no file.
std::optional<Beside> BesideOf(std::string_view name);

}  // namespace dos

#endif  // BESIDE_H_
