#include "rest_file.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "disk.h"

namespace dos {

namespace {

int CopyFrom(int from, std::uint64_t offset, int to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::int64_t n = TheDisk().PRead(from, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = WriteFully(to, buf.data(), static_cast<std::size_t>(n))) {
      return err;
    }
    offset += static_cast<std::uint64_t>(n);
  }
}

// Writes the rest into tmp (an open, empty file) with the owner, group
// and read and write bits of src: a copy made by root must never carry a
// set-uid bit, and the mail software must be able to append to it again.
// The owner and group stay ours where the run may not give them away.
int FillTemporary(int src, std::uint64_t offset, int tmp) {
  FileStat st;
  if (TheDisk().Stat(src, st) != 0) return errno;
  TheDisk().Chown(tmp, st.uid, st.gid);
  if (TheDisk().Chmod(tmp, st.mode & 0666) != 0) return errno;
  if (int err = CopyFrom(src, offset, tmp)) return err;
  return TheDisk().Sync(tmp) == 0 ? 0 : errno;
}

}  // namespace

int CopyRest(const std::string& from, std::uint64_t offset,
             const std::string& tmp, const std::string& to) {
  int src = OpenSafe(from, O_RDONLY);
  if (src < 0) return errno;
  int out = CreateFresh(tmp, 0600);
  if (out < 0) {
    int err = errno;
    TheDisk().Close(src);
    return err;
  }
  int err = FillTemporary(src, offset, out);
  TheDisk().Close(src);
  if (TheDisk().Close(out) != 0 && err == 0) err = errno;
  if (err == 0 && TheDisk().Rename(tmp, to) != 0) err = errno;
  if (err != 0) TheDisk().Unlink(tmp);
  return err;
}

}  // namespace dos
