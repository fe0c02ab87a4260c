#include "half_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace dos {

namespace {

constexpr std::string_view kEndLine = "\n/EX\r\n";  // with the end before it
constexpr off_t kChunk = 64 * 1024;

// Reads size bytes at offset into buf; false with errno set on failure,
// or with errno 0 when the file is shorter than that: someone is taking it
// up, and what is in it then is theirs.
bool ReadAt(int fd, char* buf, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, buf, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// The offset right behind the last end line of the file of size bytes, 0
// when it has none; -1 when it cannot be read (see ReadAt).
off_t BehindLastEndLine(int fd, off_t size) {
  const off_t overlap = static_cast<off_t>(kEndLine.size()) - 1;
  std::vector<char> buf(static_cast<std::size_t>(kChunk + overlap));
  // Searching backwards, chunk by chunk; each chunk reaches into the one
  // behind it, so no end line is split between two.
  for (off_t stop = size; stop > 0;) {
    off_t from = std::max<off_t>(0, stop - kChunk);
    off_t to = std::min(size, stop + overlap);
    std::size_t n = static_cast<std::size_t>(to - from);
    if (!ReadAt(fd, buf.data(), n, from)) return -1;
    std::string_view text(buf.data(), n);
    std::size_t at = text.rfind(kEndLine);
    if (at != std::string_view::npos) {
      return from + static_cast<off_t>(at + kEndLine.size());
    }
    stop = from;
  }
  return 0;
}

int Cut(int fd, std::string_view head) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return 0;
  off_t cut = BehindLastEndLine(fd, st.st_size);
  if (cut < 0) return errno;  // 0 when the file shrank: leave it
  // The write may have stopped inside head too.
  std::size_t n =
      std::min(head.size(), static_cast<std::size_t>(st.st_size - cut));
  if (n == 0) return 0;  // the file ends with a whole entry
  std::string begins(n, '\0');
  if (!ReadAt(fd, begins.data(), n, cut)) return errno;
  if (begins != head.substr(0, n)) return 0;  // not ours
  return ::ftruncate(fd, cut) == 0 ? 0 : errno;
}

}  // namespace

int DropHalfEntry(const std::string& path, std::string_view head) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  int err = Cut(fd, head);
  ::close(fd);
  return err;
}

}  // namespace dos
