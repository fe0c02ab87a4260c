#include "half_entry.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "disk.h"

namespace dos {

namespace {

constexpr std::string_view kEndLine = "\n/EX\r\n";  // with the end before it
constexpr std::int64_t kChunk = 64 * 1024;

// Reads size bytes at offset into buf; false with errno set on failure,
// or with errno 0 when the file is shorter than that: someone is taking it
// up, and what is in it then is theirs.
bool ReadAt(int fd, char* buf, std::size_t size, std::int64_t offset) {
  std::int64_t n = ReadFully(fd, buf, size, static_cast<std::uint64_t>(offset));
  if (n == static_cast<std::int64_t>(size)) return true;
  if (n >= 0) errno = 0;
  return false;
}

// The offset right behind the last end line of the file of size bytes, 0
// when it has none; -1 when it cannot be read (see ReadAt).
std::int64_t BehindLastEndLine(int fd, std::int64_t size) {
  const std::int64_t overlap = static_cast<std::int64_t>(kEndLine.size()) - 1;
  std::vector<char> buf(static_cast<std::size_t>(kChunk + overlap));
  // Searching backwards, chunk by chunk; each chunk reaches into the one
  // behind it, so no end line is split between two.
  for (std::int64_t stop = size; stop > 0;) {
    std::int64_t from = std::max<std::int64_t>(0, stop - kChunk);
    std::int64_t to = std::min(size, stop + overlap);
    std::size_t n = static_cast<std::size_t>(to - from);
    if (!ReadAt(fd, buf.data(), n, from)) return -1;
    std::string_view text(buf.data(), n);
    std::size_t at = text.rfind(kEndLine);
    if (at != std::string_view::npos) {
      return from + static_cast<std::int64_t>(at + kEndLine.size());
    }
    stop = from;
  }
  return 0;
}

int Cut(int fd, std::string_view head) {
  FileStat st;
  if (TheDisk().Stat(fd, st) != 0) return errno;
  if (!st.regular) return 0;
  const std::int64_t size = static_cast<std::int64_t>(st.size);
  std::int64_t cut = BehindLastEndLine(fd, size);
  if (cut < 0) return errno;  // 0 when the file shrank: leave it
  // The write may have stopped inside head too.
  std::size_t n = std::min(head.size(), static_cast<std::size_t>(size - cut));
  if (n == 0) return 0;  // the file ends with a whole entry
  std::string begins(n, '\0');
  if (!ReadAt(fd, begins.data(), n, cut)) return errno;
  if (begins != head.substr(0, n)) return 0;  // not ours
  return TheDisk().Truncate(fd, static_cast<std::uint64_t>(cut)) == 0 ? 0
                                                                      : errno;
}

}  // namespace

int DropHalfEntry(const std::string& path, std::string_view head) {
  int fd = OpenSafe(path, O_RDWR);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  int err = Cut(fd, head);
  TheDisk().Close(fd);
  return err;
}

}  // namespace dos
