// The compare on resume of the set-aside file: as with the output's
// entries (output_compare.h), the messages a resuming conversion sets
// aside again are compared, one after another, with what the file holds
// behind the length the record names, in pieces, so that a message of
// any size is compared in bounded memory.
#ifndef ASIDE_COMPARE_H_
#define ASIDE_COMPARE_H_

#include <cstdint>
#include <string>

#include "aside_source.h"

namespace dos {

class AsideCompare {
 public:
  AsideCompare() = default;
  ~AsideCompare() { Stop(); }
  AsideCompare(const AsideCompare&) = delete;
  AsideCompare& operator=(const AsideCompare&) = delete;

  // What the file holds where comparing stands, against a message.
  enum class Found {
    kWhole,  // the message, whole: comparing moved behind it
    kFront,  // its front part (front() bytes, maybe none), at the end
    kOther,  // other bytes, or what a failed read cannot tell
  };

  // Starts comparing the file at path from at: 0 or an errno.
  int Start(const std::string& path, std::uint64_t at);

  // Comparing goes on: no message has been found missing yet.
  bool on() const { return fd_ >= 0; }
  // Where the next message is compared.
  std::uint64_t at() const { return at_; }

  // Compares a, its bytes from source, with what stands at at(), and sets
  // found; comparing ends at all but a whole one. 0, or the errno of a
  // failed read of the input, which leaves found unset.
  int Compare(AsideSource& source, AsideMessage& a, Found& found);
  // The bytes of the message's front part that the last Compare found.
  std::uint64_t front() const { return front_; }

  void Stop();

 private:
  int fd_ = -1;
  std::uint64_t at_ = 0;
  std::uint64_t front_ = 0;
};

}  // namespace dos

#endif  // ASIDE_COMPARE_H_
