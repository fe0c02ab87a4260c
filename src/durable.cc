/*
 * Flushes files and directories through TheDisk(). Each call opens a descriptor of its own, which
 * SyncOpened flushes and closes again.
 */
#include "durable.h"

#include <fcntl.h>

#include <cerrno>

#include "disk.h"

namespace dos {

namespace {

int SyncOpened(int fd) {
  if (fd < 0) return errno;
  // Errno is taken before Close, which may overwrite it.
  int err = TheDisk().Sync(fd) == 0 ? 0 : errno;
  TheDisk().Close(fd);
  return err;
}

}  // namespace

std::string ParentDir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int SyncParentDir(const std::string& path) {
  return SyncOpened(TheDisk().Open(ParentDir(path), O_RDONLY | O_DIRECTORY, 0));
}

int SyncFileData(const std::string& path) {
  return SyncOpened(OpenSafe(path, O_RDONLY));
}

// The directory is flushed only once the file's data is.
int SyncFile(const std::string& path) {
  int err = SyncFileData(path);
  return err != 0 ? err : SyncParentDir(path);
}

}  // namespace dos
