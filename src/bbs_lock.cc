#include "bbs_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "base_name.h"
#include "durable.h"
#include "run_lock.h"

namespace dos {

namespace {

// Looks at a lock that goes away as it is looked at (a pass of the BBS
// ending) at once again, this often in a row, before waiting.
constexpr int kQuickTries = 10;

enum class Holder { kNone, kOther, kKilledRun };

std::string TempName(const std::string& lock) {
  return ParentDir(lock) + "/." + BaseName(lock) + ".new";
}

std::string Content(int pid) { return std::to_string(pid) + "\n"; }

// The process id that a lock of ours holds; 0 when bytes are not one.
int OwnerOf(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.back() != '\n' || bytes[0] == '0') return 0;
  int pid = 0;
  const char* end = bytes.data() + bytes.size() - 1;
  auto [ptr, ec] = std::from_chars(bytes.data(), end, pid);
  return ec == std::errc() && ptr == end && pid > 0 ? pid : 0;
}

// Whether the lock found at path, as st, may be opened and read: a
// regular file, and of a second name only in the file ours are linked
// from. Anything else is someone else's, and is not touched.
bool Readable(const std::string& path, const FileStat& st) {
  FileStat temp;
  return st.regular &&
         (st.links == 1 ||
          (TheDisk().LStat(TempName(path), temp) == 0 && temp.id == st.id));
}

// Who holds the lock at path; id is set to its file when there is one.
Holder Look(const std::string& path, FileId& id) {
  LockState lock = LookAtLock(path);
  id = lock.id;
  switch (lock.holder) {
    case LockState::kNone:
      return Holder::kNone;
    case LockState::kKilledRun:
      return Holder::kKilledRun;
    default:
      return Holder::kOther;
  }
}

bool StillThere(const std::string& path, const FileId& id) {
  FileStat st;
  return TheDisk().LStat(path, st) == 0 && st.id == id;
}

// The lock id at path, a regular file, is older than the BBS's wait.
bool Stale(const std::string& path, const FileId& id) {
  FileStat st;
  const std::int64_t stale_ns =
      std::chrono::nanoseconds(TheLockPolicy().stale).count();
  return TheDisk().LStat(path, st) == 0 && st.regular && st.id == id &&
         TheDisk().Now() - st.mtime_ns > stale_ns;
}

// Writes our id into the new file fd, flushed with sync, and notes which
// file it is in id.
int PutId(int fd, FileId& id, bool sync) {
  const std::string bytes = Content(TheDisk().ProcessId());
  if (int err = WriteFully(fd, bytes.data(), bytes.size())) return err;
  FileStat st;
  if (TheDisk().Stat(fd, st) != 0 || (sync && TheDisk().Sync(fd) != 0)) {
    return errno;
  }
  id = st.id;
  return 0;
}

}  // namespace

LockState LookAtLock(const std::string& path) {
  LockState lock;
  FileStat before, st;
  if (TheDisk().LStat(path, before) != 0) {
    if (errno != ENOENT) lock.holder = LockState::kOther;
    return lock;
  }
  lock.holder = LockState::kOther;
  lock.id = before.id;
  lock.mtime_ns = before.mtime_ns;
  if (!Readable(path, before)) return lock;
  int fd = TheDisk().Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ENOENT) lock.holder = LockState::kNone;
    return lock;
  }
  char buf[24];
  bool same = TheDisk().Stat(fd, st) == 0 && st.id == before.id;
  std::int64_t n = same ? ReadFully(fd, buf, sizeof buf, 0) : -1;
  TheDisk().Close(fd);
  if (n < 0) return lock;
  int pid = OwnerOf(std::string_view(buf, static_cast<std::size_t>(n)));
  if (pid == 0) return lock;
  lock.pid = pid;
  // Our own id in a lock we do not hold: the run that made it has ended,
  // and its id came round again.
  lock.holder = pid == TheDisk().ProcessId() || !TheDisk().ProcessExists(pid)
                    ? LockState::kKilledRun
                    : LockState::kLiveRun;
  return lock;
}

LockPolicy& TheLockPolicy() {
  static LockPolicy policy;
  return policy;
}

std::string LockName(const std::string& path) {
  if (path.empty()) return {};
  std::size_t slash = path.find_last_of('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < base) return path + ".lck";
  return path.substr(0, dot + 1) + "lck";
}

BbsLock::BbsLock(std::string path)
    : path_(std::move(path)), temp_(TempName(path_)) {}

BbsLock::~BbsLock() {
  Release();
  if (temp_made_) TheDisk().Unlink(temp_);
}

// The file the lock is made from holds our id flushed, so that a power cut
// never leaves a lock of ours empty: that would be the BBS's.
int BbsLock::MakeTemp() {
  if (temp_made_) return 0;
  // A killed run may have left it as the second name of its lock: that
  // name goes, and the lock is judged by what it holds.
  FileStat temp, lock;
  if (TheDisk().LStat(temp_, temp) == 0 && temp.regular && temp.links == 2 &&
      TheDisk().LStat(path_, lock) == 0 && lock.id == temp.id) {
    TheDisk().Unlink(temp_);
  }
  int fd = CreateFresh(temp_, 0644);
  if (fd < 0) return errno;
  int err = PutId(fd, temp_id_, /*sync=*/true);
  TheDisk().Close(fd);
  if (err != 0) {
    TheDisk().Unlink(temp_);
  } else {
    temp_made_ = true;
  }
  return err;
}

// Puts our lock in place: 0, EEXIST when a lock stands, or an errno.
int BbsLock::Place() {
  if (!no_links_) {
    if (TheDisk().Link(temp_, path_) == 0) {
      id_ = temp_id_;
      return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    no_links_ = true;
  }
  // Without hard links the lock is made in place, as the BBS makes its
  // own; a kill before the id is in it leaves an empty lock, which the BBS
  // removes after its wait.
  int fd =
      TheDisk().Open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  int err = PutId(fd, id_, /*sync=*/false);
  TheDisk().Close(fd);
  if (err != 0) TheDisk().Unlink(path_);  // just made, and ours
  return err;
}

int BbsLock::Take() {
  busy_ = false;
  removed_stale_ = false;
  if (held_) return 0;
  if (int err = MakeTemp()) return err;
  const LockPolicy& policy = TheLockPolicy();
  const long waits = policy.poll.count() > 0
                         ? static_cast<long>(policy.wait / policy.poll)
                         : 0;
  int quick = 0;
  for (long waited = 0;;) {
    int err = Place();
    if (err == 0) {
      held_ = true;
      return 0;
    }
    if (err != EEXIST) return err;
    FileId id;
    Holder holder = Look(path_, id);
    if (holder == Holder::kKilledRun && StillThere(path_, id)) {
      // Ours takes its place in one step, so that the file never stands
      // unlocked between: what the killed run wrote under it may not be
      // settled yet.
      if (TheDisk().Rename(temp_, path_) != 0) return errno;
      id_ = temp_id_;
      temp_made_ = false;
      held_ = true;
      return 0;
    }
    if (holder == Holder::kOther && !removed_stale_ && Stale(path_, id)) {
      TheDisk().Unlink(path_);
      removed_stale_ = true;
      continue;
    }
    if (holder != Holder::kOther && ++quick <= kQuickTries) continue;
    quick = 0;
    if (waited++ >= waits) {
      busy_ = true;
      return EWOULDBLOCK;
    }
    TheDisk().Pause(policy.poll);
  }
}

void BbsLock::Release() {
  if (!held_) return;
  held_ = false;
  // The BBS removes a lock it waited for too long, and may have put its
  // own in its place.
  if (StillThere(path_, id_)) TheDisk().Unlink(path_);
}

void ClearStaleLock(const std::string& path) {
  FileId id;
  if (Look(path, id) == Holder::kKilledRun && StillThere(path, id)) {
    TheDisk().Unlink(path);
  }
  // Once the lock is gone the file it was linked from has one name again;
  // with two it is a live lock's, or not ours, and stays.
  RemoveOurs(TempName(path));
}

bool MaybeStale(const std::string& path) {
  FileStat st;
  return TheDisk().LStat(path, st) == 0 ||
         TheDisk().LStat(TempName(path), st) == 0 ||
         TheDisk().LStat(TurnName(path), st) == 0;
}

}  // namespace dos
