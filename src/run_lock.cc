#include "run_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "ascii.h"
#include "disk.h"
#include "durable.h"

namespace dos {

namespace {

// Whether the open of the lock file at path failed with err as the run
// that held it removed it meanwhile (the file found had no name left, as
// a look in that moment may see too, or another stands there now), not
// for what stands at path.
bool Removed(const std::string& path, int err) {
  if (err != kLinked && err != kReplaced) return false;
  FileStat st;
  if (TheDisk().LStat(path, st) != 0) return errno == ENOENT;
  return st.regular && !st.symlink && st.links <= 1;
}

}  // namespace

int RunLock::Take(const std::string& path, bool wait) {
  Release();
  inherited_ = false;
  for (;;) {
    int fd = OpenSafe(path, O_RDONLY | O_CREAT, 0644);
    if (fd < 0 && !Removed(path, errno)) return errno;
    if (fd < 0) continue;
    FileStat st, now;
    int err = TheDisk().Stat(fd, st) == 0 ? 0 : errno;
    bool waited = false;
    if (err == 0 && TheDisk().Lock(fd, false) != 0) {
      err = errno;
      if (err == EWOULDBLOCK && wait) {
        waited = true;
        err = TheDisk().Lock(fd, true) == 0 ? 0 : errno;
      }
    }
    // A run that gives the lock back removes the file first; one that
    // still stands was left by a run that was killed.
    if (err == 0 && TheDisk().LStat(path, now) == 0 && now.id == st.id) {
      path_ = path;
      fd_ = fd;
      id_ = st.id;
      inherited_ = waited;
      return 0;
    }
    TheDisk().Close(fd);
    // Locked, but removed by the run that held it before: again.
    if (err != 0) return err;
  }
}

std::string TurnName(const std::string& path) {
  std::string name = ParentDir(path) + "/.";
  for (char c : BaseName(path)) name += LowerAscii(c);
  return name + ".turn";
}

void RunLock::Release() {
  if (fd_ < 0) return;
  // Only ours: what others put at the name stays.
  FileStat st;
  if (TheDisk().LStat(path_, st) == 0 && st.id == id_) TheDisk().Unlink(path_);
  TheDisk().Close(fd_);
  fd_ = -1;
}

}  // namespace dos
