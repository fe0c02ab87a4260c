#include "text_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "half_entry.h"

namespace dos {

namespace {

constexpr char kCtrlZ = 0x1A;

// The length of a file of size bytes once the Ctrl-Z bytes at its end are
// gone, or -1 with errno set.
off_t LengthWithoutCtrlZ(int fd, off_t size) {
  off_t length = size;
  char tail[512];
  while (length > 0) {
    off_t from = length > static_cast<off_t>(sizeof tail)
                     ? length - static_cast<off_t>(sizeof tail)
                     : 0;
    ssize_t n =
        ::pread(fd, tail, static_cast<std::size_t>(length - from), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n != length - from) {  // the file shrank under us; take it as it is
      return length;
    }
    while (n > 0 && tail[n - 1] == kCtrlZ) --n;
    if (n > 0) return from + n;
    length = from;
  }
  return 0;
}

}  // namespace

void AddLine(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

TextAppender::~TextAppender() { Close(); }

int TextAppender::Open(const std::string& path,
                       std::optional<std::uint64_t> known_end,
                       std::string_view own_head) {
  Close();
  if (!known_end && !own_head.empty()) {
    if (int err = DropHalfEntry(path, own_head)) return err;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  regular_ = S_ISREG(st.st_mode);
  off_t length = st.st_size;
  // A file still as long as our own last write left it ends in its CR LF.
  bool unchanged =
      known_end && *known_end == static_cast<std::uint64_t>(length);
  if (regular_ && !unchanged) {
    length = LengthWithoutCtrlZ(fd, st.st_size);
    if (length < 0 || (length < st.st_size && ::ftruncate(fd, length) != 0)) {
      int err = errno;
      ::close(fd);
      return err;
    }
  }
  fd_ = fd;
  length_ = static_cast<std::uint64_t>(length);
  return 0;
}

int TextAppender::Append(std::string_view bytes) {
  if (fd_ < 0) return EBADF;
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(bytes.size())) {
    length_ += bytes.size();
    return 0;
  }
  int err = n < 0 ? errno : ENOSPC;  // a short write means the disk is full
  if (regular_) ::ftruncate(fd_, static_cast<off_t>(length_));
  return err;
}

int TakeBack(const std::string& path, std::uint64_t from, std::uint64_t to) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (static_cast<std::uint64_t>(st.st_size) != to) {
    err = ESTALE;
  } else if (::ftruncate(fd, static_cast<off_t>(from)) != 0 ||
             ::fsync(fd) != 0) {
    err = errno;
  }
  ::close(fd);
  return err;
}

int TextAppender::Close() {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

}  // namespace dos
