#include "text_append.h"

#include <fcntl.h>

#include <cerrno>

#include "disk.h"
#include "half_entry.h"

namespace dos {

namespace {

constexpr char kCtrlZ = 0x1A;

// The length of a file of size bytes once the Ctrl-Z bytes at its end are
// gone, or -1 with errno set.
std::int64_t LengthWithoutCtrlZ(int fd, std::uint64_t size) {
  std::uint64_t length = size;
  char tail[512];
  while (length > 0) {
    std::uint64_t from = length > sizeof tail ? length - sizeof tail : 0;
    std::int64_t n = TheDisk().PRead(
        fd, tail, static_cast<std::size_t>(length - from), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (static_cast<std::uint64_t>(n) != length - from) {
      return static_cast<std::int64_t>(length);  // shrank under us: as it is
    }
    while (n > 0 && tail[n - 1] == kCtrlZ) --n;
    if (n > 0) return static_cast<std::int64_t>(from) + n;
    length = from;
  }
  return 0;
}

}  // namespace

TextAppender::~TextAppender() { Close(); }

int TextAppender::Open(const std::string& path,
                       std::optional<std::uint64_t> known_end,
                       std::string_view own_head) {
  Close();
  if (!known_end && !own_head.empty()) {
    if (int err = DropHalfEntry(path, own_head)) return err;
  }
  // Mail is for the group of the BBS and the mail software, not others.
  made_ = false;
  int fd = OpenSafe(path, O_RDWR | O_CREAT | O_APPEND, 0660, &made_);
  if (fd < 0) return errno;
  FileStat st;
  if (TheDisk().Stat(fd, st) != 0) {
    int err = errno;
    TheDisk().Close(fd);
    return err;
  }
  regular_ = st.regular;
  id_ = st.id;
  std::int64_t length = static_cast<std::int64_t>(st.size);
  // A file still as long as our own last write left it ends in its CR LF.
  bool unchanged =
      known_end && *known_end == static_cast<std::uint64_t>(length);
  if (regular_ && !unchanged) {
    length = LengthWithoutCtrlZ(fd, st.size);
    if (length < 0 ||
        (static_cast<std::uint64_t>(length) < st.size &&
         TheDisk().Truncate(fd, static_cast<std::uint64_t>(length)) != 0)) {
      int err = errno;
      TheDisk().Close(fd);
      return err;
    }
  }
  fd_ = fd;
  length_ = static_cast<std::uint64_t>(length);
  return 0;
}

int TextAppender::Append(std::string_view bytes) {
  if (fd_ < 0) return EBADF;
  int err = WriteFully(fd_, bytes.data(), bytes.size());
  if (err == 0) {
    length_ += bytes.size();
    return 0;
  }
  if (regular_) TheDisk().Truncate(fd_, length_);
  return err;
}

int TextAppender::CutBack(std::uint64_t length) {
  if (fd_ < 0) return EBADF;
  if (length >= length_) return 0;
  if (TheDisk().Truncate(fd_, length) != 0) return errno;
  length_ = length;
  return 0;
}

int TextAppender::Sync() {
  if (fd_ < 0) return EBADF;
  return TheDisk().Sync(fd_) == 0 ? 0 : errno;
}

int TextAppender::Close() {
  if (fd_ < 0) return 0;
  int rc = TheDisk().Close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

}  // namespace dos
