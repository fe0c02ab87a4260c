// Text in format=flowed (RFC 3676) joined into the lines its writer meant:
// a line that ends in a blank is soft and goes on in the next line of the
// same quote depth; a leading blank that stuffing added goes; with
// delsp=yes the soft line's blank goes too. "-- ", the signature's
// separator, is never soft.
#ifndef FLOWED_H_
#define FLOWED_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "text_out.h"

namespace mailside {

class Unflow {
 public:
  Unflow(TextOut& out, bool delsp) : out_(out), delsp_(delsp) {}
  // The next decoded UTF-8 bytes of the part.
  void Add(std::string_view utf8);
  // The part ends.
  void Finish();

 private:
  void EndOfLine();

  TextOut& out_;
  bool delsp_;
  std::string line_;       // the line being read
  bool soft_ = false;      // the line written last goes on
  std::size_t depth_ = 0;  // its quote depth
};

}  // namespace mailside

#endif  // FLOWED_H_
