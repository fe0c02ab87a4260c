/*
 * Walks a message and the file side by side in pieces and tells by where they part what the file
 * holds. Start opens the file; a whole match moves at_ on for the next Compare, while a front or
 * other bytes close it.
 */
#include "aside_compare.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "disk.h"

namespace dos {

int AsideCompare::Start(const std::string& path, std::uint64_t at) {
  fd_ = OpenSafe(path, O_RDONLY);
  if (fd_ < 0) return errno;
  at_ = at;
  return 0;
}

int AsideCompare::Compare(AsideSource& source, AsideMessage& a, Found& found) {
  const std::uint64_t size = a.size();
  std::vector<char> mine, theirs;
  std::uint64_t same = 0;
  bool short_read = false;
  while (same < size && !short_read) {
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(kAsidePiece, size - same));
    mine.resize(n);
    theirs.resize(n);
    if (int err = source.Filed(a, same, mine.data(), n)) return err;
    std::int64_t got = ReadFully(fd_, theirs.data(), n, at_ + same);
    std::size_t m = got < 0 ? 0 : static_cast<std::size_t>(got);
    std::size_t common = 0;
    while (common < m && mine[common] == theirs[common]) ++common;
    same += common;
    short_read = common < n;
    // One past size fails both tests below, so a failed read ends as kOther and not as a front.
    if (got < 0) same = size + 1;  // cannot be told: as another's bytes
  }
  front_ = 0;
  if (same == size) {
    at_ += size;
    found = Found::kWhole;
    return 0;
  }
  FileStat st;
  // A front counts only when the file ends right behind it: from 5 with 9 bytes matched, its size
  // must be 14.
  bool at_end =
      same < size && TheDisk().Stat(fd_, st) == 0 && st.size == at_ + same;
  Stop();
  if (at_end) {
    front_ = same;
    found = Found::kFront;
  } else {
    found = Found::kOther;
  }
  return 0;
}

void AsideCompare::Stop() {
  if (fd_ < 0) return;
  TheDisk().Close(fd_);
  fd_ = -1;
}

}  // namespace dos
