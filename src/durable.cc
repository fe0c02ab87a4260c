#include "durable.h"

#include <fcntl.h>

#include <cerrno>

#include "disk.h"

namespace dos {

namespace {

int SyncPath(const std::string& path, int flags) {
  int fd = TheDisk().Open(path, flags, 0);
  if (fd < 0) return errno;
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

std::string BaseName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int SyncParentDir(const std::string& path) {
  return SyncPath(ParentDir(path), O_RDONLY | O_DIRECTORY);
}

int SyncFileData(const std::string& path) {
  return SyncPath(path, O_RDONLY | O_NONBLOCK);
}

int SyncFile(const std::string& path) {
  int err = SyncFileData(path);
  return err != 0 ? err : SyncParentDir(path);
}

}  // namespace dos
