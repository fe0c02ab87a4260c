#include "rest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "durable.h"

namespace dos {

namespace {

int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int CopyFrom(int from, off_t offset, int to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::pread(from, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = WriteAll(to, buf.data(), static_cast<std::size_t>(n))) {
      return err;
    }
    offset += n;
  }
}

// Writes the rest into tmp (an open, empty file) with the mode of src.
int FillTemporary(int src, std::uint64_t offset, int tmp) {
  struct stat st;
  if (::fstat(src, &st) != 0) return errno;
  if (::fchmod(tmp, st.st_mode & 07777) != 0) return errno;
  if (int err = CopyFrom(src, static_cast<off_t>(offset), tmp)) return err;
  return ::fsync(tmp) == 0 ? 0 : errno;
}

// A hidden name beside the file, so the rename stays in one directory.
// One name for each file: a run killed halfway through a rewrite leaves
// its temporary file behind, and the next rewrite or removal takes it up.
std::string TemporaryPath(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".rest";
}

}  // namespace

int KeepRest(const std::string& path, std::uint64_t offset) {
  int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return errno;
  std::string tmp_path = TemporaryPath(path);
  int tmp = ::open(tmp_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (tmp < 0) {
    int err = errno;
    ::close(src);
    return err;
  }
  int err = FillTemporary(src, offset, tmp);
  ::close(src);
  if (::close(tmp) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp_path.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp_path.c_str());
    return err;
  }
  return SyncParentDir(path);
}

int RemoveHandled(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errno;
  ::unlink(TemporaryPath(path).c_str());  // left by a killed rewrite, if any
  return SyncParentDir(path);
}

}  // namespace dos
