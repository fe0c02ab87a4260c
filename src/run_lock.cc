#include "run_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "ascii.h"
#include "base_name.h"
#include "disk.h"
#include "durable.h"
#include "stderr_line.h"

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

// The directory of path itself, also where it is reached through an open
// one (/proc/self/fd/N, a link of root's).
std::string DirOf(const std::string& path) { return ParentDir(path) + "/."; }

// Whether the lock file st, at path, is one of the station's runs made:
// of this user, of root, or of the directory's owner (a run as root in
// the station user's directory). Another user of the group may make a
// file there, never one of theirs.
bool OfOurs(const FileStat& st, const std::string& path) {
  if (st.uid == TheDisk().UserId() || st.uid == 0) return true;
  FileStat dir;
  return TheDisk().LStat(DirOf(path), dir) == 0 && st.uid == dir.uid;
}

// A lock file that a run as root made goes to the owner of its directory
// (the station user), whose runs could not open it else, mode 0600.
void GiveToOwner(int fd, const std::string& path) {
  if (TheDisk().UserId() != 0) return;
  FileStat dir;
  if (TheDisk().LStat(DirOf(path), dir) == 0 && dir.uid != 0) {
    TheDisk().Chown(fd, dir.uid, dir.gid);
  }
}

}  // namespace

int RunLock::Take(const std::string& path, std::chrono::milliseconds wait) {
  Release();
  inherited_ = false;
  holder_ = 0;
  waited_ = wait;
  path_ = path;
  for (;;) {
    bool made = false;
    int fd = OpenSafe(path, O_RDONLY | O_CREAT, 0600, &made);
    if (fd < 0 && !Removed(path, errno)) return errno;
    if (fd < 0) continue;
    FileStat st, now;
    int err = TheDisk().Stat(fd, st) == 0 ? 0 : errno;
    if (err == 0 && !OfOurs(st, path)) err = kForeign;
    bool waited = false;
    if (err == 0 && TheDisk().Lock(fd, std::chrono::milliseconds{0}) != 0) {
      err = errno;
      if (err == EWOULDBLOCK && wait.count() > 0) {
        waited = true;
        err = TheDisk().Lock(fd, wait) == 0 ? 0 : errno;
      }
      if (err == EWOULDBLOCK) holder_ = FlockHolder(st.id);
    }
    // A run that gives the lock back removes the file first; one that
    // still stands was left by a run that was killed.
    if (err == 0 && TheDisk().LStat(path, now) == 0 && now.id == st.id) {
      fd_ = fd;
      id_ = st.id;
      inherited_ = waited;
      found_ = !made;
      if (made) GiveToOwner(fd, path);
      return 0;
    }
    TheDisk().Close(fd);
    // Locked, but removed by the run that held it before: again.
    if (err != 0) return err;
  }
}

std::string RunLock::Refusal(int err) const {
  if (err == kForeign) return BaseName(path_) + " is " + ErrorText(err);
  if (err != EWOULDBLOCK) return {};
  std::string who =
      holder_ > 0 ? "process " + std::to_string(holder_) : "another process";
  return BaseName(path_) + " held by " + who + " for " + Shown(waited_);
}

std::string TurnName(const std::string& path) {
  std::string name = ParentDir(path) + "/.";
  for (char c : BaseName(path)) name += LowerAscii(c);
  return name + ".turn";
}

void RunLock::Leave() {
  if (fd_ < 0) return;
  TheDisk().Close(fd_);
  fd_ = -1;
}

void RunLock::Release() {
  if (fd_ < 0) return;
  // Only ours: what others put at the name stays.
  FileStat st;
  if (TheDisk().LStat(path_, st) == 0 && st.id == id_) TheDisk().Unlink(path_);
  TheDisk().Close(fd_);
  fd_ = -1;
}

namespace {

// The text of the locks file at path, and in how many reads it came (0
// when it cannot be read). The kernel writes each read of /proc/locks
// from one moment of the locks, but no more than a page of them: the
// next read goes on by line number, so a lock given back in between
// moves the lines after it up and the one at the seam is never seen.
int ReadLocks(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int reads = 0;
  std::size_t size = 0;
  for (;;) {
    text.resize(size + 65536);
    ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    ++reads;
  }
  ::close(fd);
  text.resize(size);
  return reads;
}

// The holder of a flock on the file id in the text of /proc/locks.
int HolderIn(const std::string& text, const FileId& id) {
  // "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10969716 0 EOF": the holder and
  // the file as major:minor (hex):inode; a line "1: -> FLOCK ..." is a
  // process waiting for it.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    char kind[16], mode[16], access[16];
    int pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %d %x:%x:%llu", kind,
                    mode, access, &pid, &major, &minor, &ino) == 7 &&
        std::string_view(kind) == "FLOCK" && pid > 0 &&
        ((static_cast<std::uint64_t>(major) << 32) | minor) == id.dev &&
        ino == id.ino) {
      return pid;
    }
  }
  return 0;
}

}  // namespace

int FlockHolder(const FileId& id, const std::string& proc_locks) {
  // A look that came in one read saw every lock of its moment; one of
  // several reads may have missed the holder at a seam, and looks again,
  // a few times, as locks come and go in between.
  for (int look = 0; look < 8; ++look) {
    std::string text;
    int reads = ReadLocks(proc_locks, text);
    if (int holder = HolderIn(text, id); holder != 0) return holder;
    if (reads <= 1) return 0;
  }
  return 0;
}

std::string Shown(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                  : std::to_string(wait.count()) + " ms";
}

}  // namespace dos
