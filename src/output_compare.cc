/*
 * Reads an open output back at a held offset and tells how far it agrees with an entry; Compare
 * leaves the offset alone, so the caller moves it.
 */
#include "output_compare.h"

#include <fcntl.h>

#include <cerrno>

namespace dos {

int OutputCompare::Start(const std::string& path, const FileId& id,
                         std::uint64_t at) {
  fd_ = OpenSafe(path, O_RDONLY);
  if (fd_ < 0) return errno;
  id_ = id;
  at_ = at;
  return 0;
}

OutputCompare::Found OutputCompare::Compare(std::string_view entry) {
  front_ = 0;
  scratch_.resize(entry.size());
  std::int64_t got = ReadFully(fd_, scratch_.data(), entry.size(), at_);
  if (got == static_cast<std::int64_t>(entry.size()) &&
      entry == std::string_view(scratch_.data(), entry.size())) {
    return Found::kWhole;
  }
  std::size_t n = got < 0 ? 0 : static_cast<std::size_t>(got);
  bool front =
      got >= 0 && entry.substr(0, n) == std::string_view(scratch_.data(), n);
  FileStat st;
  // With at_ 100 and 4 matching bytes read of a 10-byte entry, size 104 gives kFront; at size 100,
  // n is 0 and still kFront.
  bool at_end = TheDisk().Stat(fd_, st) == 0 && st.size == at_ + n;
  if (got < 0) return Found::kUnreadable;
  if (!(front && at_end)) return Found::kOther;
  front_ = n;
  return Found::kFront;
}

void OutputCompare::Stop() {
  // Lets the destructor follow an earlier Stop without closing twice.
  if (fd_ < 0) return;
  TheDisk().Close(fd_);
  fd_ = -1;
}

}  // namespace dos
