// How much of a message the MIME parser is given.
//
// GMime keeps a part's content as offsets into the message, but builds an
// object for every header and part it reads, at some 500 bytes a header
// line and 2 KB a part: 100,000 parts took 200 MB, a million header lines
// 490 MB, a header of 10 MB 56 MB. So the parser is given the longest
// front of the message that stays within bounds on what can become such
// structure, counted generously on lines: a line that may be a header
// field ("name:" at its start) with the folded lines behind it, and a line
// that may be a boundary ("--" at its start). What lies behind the first
// line that crosses a bound is left out, as if the message ended there:
// best-effort text, as for a message cut in transit. Content of any size
// (base64, text) stays within them.
#ifndef MIME_BOUNDS_H_
#define MIME_BOUNDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mailside {

struct MimeBounds {
  std::size_t header_lines = 5000;
  std::size_t header_bytes = 512 * 1024;
  std::size_t boundary_lines = 1000;
};

class BoundsScan {
 public:
  explicit BoundsScan(const MimeBounds& bounds = {}) : bounds_(bounds) {}
  // The next bytes of the message.
  void Feed(std::string_view bytes);
  // The message ends (a last line without line end is judged).
  void Finish();
  // Whether a bound was crossed, and the offset of the line that crossed
  // it: the end of the front to parse.
  bool cut() const { return cut_; }
  std::uint64_t end() const { return end_; }

 private:
  void EndOfLine();

  MimeBounds bounds_;
  std::uint64_t line_start_ = 0;  // offset of the line being read
  std::uint64_t line_size_ = 0;   // its bytes so far
  std::string head_;              // its first bytes, up to kHead
  bool after_header_ = false;     // the line before was a field or folded
  std::size_t header_lines_ = 0;
  std::uint64_t header_bytes_ = 0;
  std::size_t boundary_lines_ = 0;
  bool cut_ = false;
  std::uint64_t end_ = 0;
};

}  // namespace mailside

#endif  // MIME_BOUNDS_H_
