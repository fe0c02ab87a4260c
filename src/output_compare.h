// The compare on resume: a conversion that goes on from the record of an
// interrupted run derives its entries again and compares them, one after
// another, with the bytes the output holds behind the recorded length.
// Entries that stand there whole are passed over; comparing stops at the
// first that does not, and what the file holds there tells what follows
// (see Delivery::Verify).
#ifndef OUTPUT_COMPARE_H_
#define OUTPUT_COMPARE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disk.h"

namespace dos {

class OutputCompare {
 public:
  OutputCompare() = default;
  ~OutputCompare() { Stop(); }
  OutputCompare(const OutputCompare&) = delete;
  OutputCompare& operator=(const OutputCompare&) = delete;

  // What the file holds where comparing stands, against an entry.
  enum class Found {
    kWhole,       // the entry, whole
    kFront,       // its front part (front() bytes, maybe none), at the end
    kOther,       // other bytes
    kUnreadable,  // nothing to tell: the read failed
  };

  // Starts comparing the file id at path from at: 0 or an errno.
  int Start(const std::string& path, const FileId& id, std::uint64_t at);

  // Comparing goes on: no entry has been found missing yet.
  bool on() const { return fd_ >= 0; }
  // The file compared, and where the next entry is compared in it.
  const FileId& id() const { return id_; }
  std::uint64_t at() const { return at_; }

  // What stands at at() against entry; comparing stays there.
  Found Compare(std::string_view entry);
  // The bytes of the entry's front part that the last Compare found.
  std::size_t front() const { return front_; }

  // Comparing goes on at at, behind what was found or where an entry
  // went that was cut off again.
  void MoveTo(std::uint64_t at) { at_ = at; }

  // Comparing ends: what follows is written.
  void Stop();

 private:
  int fd_ = -1;
  FileId id_;
  std::uint64_t at_ = 0;
  std::size_t front_ = 0;
  std::vector<char> scratch_;
};

}  // namespace dos

#endif  // OUTPUT_COMPARE_H_
