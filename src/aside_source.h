// The bytes of the messages a delivery sets aside (see delivery.h), as the
// set-aside file is to hold them: each message's own bytes, with the line
// of its reason put in among them (see set_aside.h, ReasonAt) and what
// closes it behind. They are read again from the input when the batch
// goes out, a window at a time, but for those the caller still had, which
// are held with the batch.
#ifndef ASIDE_SOURCE_H_
#define ASIDE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "set_aside.h"

namespace dos {

// Bytes of a message to set aside read and written at a time: a message
// of any size goes in pieces.
inline constexpr std::size_t kAsidePiece = 256 * 1024;

// A message to set aside: its bytes in the input, with the line of its
// reason put in at reason_at of them and what closes them.
struct AsideMessage {
  std::uint64_t begin = 0, end = 0;  // in the input
  std::string_view closing;          // what it gets behind its bytes
  AsideWhy why;                      // why.one is the text of its reason line
  std::uint64_t reason_at = 0;
  bool reason_placed = false;   // reason_at is known
  std::uint64_t at = 0;         // where it begins in the set-aside file
  bool placed = false;          // at is known: written, found, or cut back to
  bool elsewhere = false;       // went with a set-aside file moved away
  std::size_t held = SIZE_MAX;  // where its bytes stand among those kept
  std::uint64_t size() const {
    return end - begin + ReasonLineSize(why.one) + closing.size();
  }
};

class AsideSource {
 public:
  // work: the input, to read again.
  explicit AsideSource(std::string work);
  ~AsideSource() { Close(); }
  AsideSource(const AsideSource&) = delete;
  AsideSource& operator=(const AsideSource&) = delete;

  // Opens the input to read it again, once: 0 or an errno.
  int Open();
  void Close();

  // Reads size bytes of the input at at: 0 or an errno (EIO when it ends
  // before).
  int Read(char* buf, std::size_t size, std::uint64_t at);

  // Holds bytes, all of a's that the caller had, till Forget: they need
  // no reading again.
  void Keep(AsideMessage& a, std::string_view bytes);
  // The batch went out: the bytes held go.
  void Forget() { kept_.clear(); }

  // Finds where the line of a's reason goes, once: 0 or an errno.
  int PlaceReason(AsideMessage& a);

  // Reads n bytes of a with what closes it, from at, into buf: 0 or an
  // errno.
  int Closed(const AsideMessage& a, std::uint64_t at, char* buf, std::size_t n);

  // Reads n bytes of a as the set-aside file holds it, from at in it,
  // into buf: 0 or an errno.
  int Filed(AsideMessage& a, std::uint64_t at, char* buf, std::size_t n);

 private:
  std::string work_;
  int fd_ = -1;
  std::string window_;  // a window of it, read at a time
  std::uint64_t window_at_ = 0;
  // The bytes of the messages gathered to set aside that the caller had,
  // up to a piece each.
  std::string kept_;
};

}  // namespace dos

#endif  // ASIDE_SOURCE_H_
