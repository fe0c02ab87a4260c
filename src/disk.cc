#include "disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace dos {

namespace {

void Fill(const struct statx& x, FileStat& st) {
  st.regular = S_ISREG(x.stx_mode);
  st.directory = S_ISDIR(x.stx_mode);
  st.symlink = S_ISLNK(x.stx_mode);
  st.size = x.stx_size;
  st.mode = x.stx_mode & 07777;
  st.links = x.stx_nlink;
  st.uid = x.stx_uid;
  st.gid = x.stx_gid;
  st.id.dev =
      (static_cast<std::uint64_t>(x.stx_dev_major) << 32) | x.stx_dev_minor;
  st.id.ino = x.stx_ino;
  st.mtime_ns = x.stx_mtime.tv_sec * 1000000000ll + x.stx_mtime.tv_nsec;
  if (x.stx_mask & STATX_BTIME) {
    st.id.birth_sec = x.stx_btime.tv_sec;
    st.id.birth_nsec = x.stx_btime.tv_nsec;
  }
}

int StatAt(int dirfd, const char* path, int flags, FileStat& st) {
  struct statx x;
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &x) != 0) {
    return -1;
  }
  st = FileStat();
  Fill(x, st);
  return 0;
}

class PosixDisk final : public Disk {
 public:
  int Open(const std::string& path, int flags, unsigned mode) override {
    return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  }
  int Close(int fd) override { return ::close(fd); }
  std::int64_t Read(int fd, char* buf, std::size_t size) override {
    return ::read(fd, buf, size);
  }
  std::int64_t PRead(int fd, char* buf, std::size_t size,
                     std::uint64_t offset) override {
    return ::pread(fd, buf, size, static_cast<off_t>(offset));
  }
  std::int64_t Write(int fd, const char* buf, std::size_t size) override {
    return ::write(fd, buf, size);
  }
  int Truncate(int fd, std::uint64_t length) override {
    return ::ftruncate(fd, static_cast<off_t>(length));
  }
  int Sync(int fd) override { return ::fsync(fd); }
  void StartWriteback(int fd) override {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  int Chmod(int fd, unsigned mode) override {
    return ::fchmod(fd, static_cast<mode_t>(mode));
  }
  int Chown(int fd, unsigned uid, unsigned gid) override {
    return ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  }
  int Unblock(int fd) override {
    int flags = ::fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  int Stat(int fd, FileStat& st) override {
    return StatAt(fd, "", AT_EMPTY_PATH, st);
  }
  int LStat(const std::string& path, FileStat& st) override {
    return StatAt(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override {
    return ::unlink(path.c_str());
  }
  int Link(const std::string& from, const std::string& to) override {
    return ::link(from.c_str(), to.c_str());
  }
  int OpenDirectory(const std::string& path, std::string& reached) override;
  int List(const std::string& dir, std::vector<std::string>& names) override;
  int AwaitWriters(int fd, std::chrono::milliseconds wait) override;
  int Lock(int fd, std::chrono::milliseconds wait) override;
  std::int64_t Now() override {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000000ll + t.tv_nsec;
  }
  int ProcessId() override { return static_cast<int>(::getpid()); }
  unsigned UserId() override { return static_cast<unsigned>(::geteuid()); }
  // A process that exists but is not ours to signal exists all the same.
  bool ProcessExists(int pid) override {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
  }
  void Pause(std::chrono::milliseconds d) override {
    struct timespec left = {static_cast<time_t>(d.count() / 1000),
                            static_cast<long>(d.count() % 1000) * 1000 * 1000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

// flock has no time limit: the lock is tried again at growing intervals,
// up to 50 ms, so that a lock given back soon is taken soon.
int PosixDisk::Lock(int fd, std::chrono::milliseconds wait) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + wait;
  for (milliseconds step{1};; step = std::min(2 * step, milliseconds{50})) {
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0 || errno != EWOULDBLOCK) return r;
    auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
    Pause(std::min(step, left));
  }
}

int PosixDisk::RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a link fails when the name is taken.
  // A crash between link and unlink leaves both names, so the mail may be
  // handled twice, but never lost.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

// The open directory is reached by its /proc/self/fd name, as openat would
// reach it: the kernel follows that link to the open directory itself, not
// to whatever now stands at its path.
int PosixDisk::OpenDirectory(const std::string& path, std::string& reached) {
  int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link is "not a directory" to O_DIRECTORY: say what it is.
    FileStat st;
    if (errno == ENOTDIR && LStat(path, st) == 0 && st.symlink) errno = ELOOP;
    return -1;
  }
  reached = "/proc/self/fd/" + std::to_string(fd);
  FileStat open, there;
  if (Stat(fd, open) != 0 || StatAt(AT_FDCWD, reached.c_str(), 0, there) != 0 ||
      open.id != there.id) {
    reached = path;  // no /proc: by its path, as before
  }
  return fd;
}

int PosixDisk::List(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  names.clear();
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  errno = err;
  return err == 0 ? 0 : -1;
}

// A network file system refuses a lease with EAGAIN whenever its server
// gave no delegation, writer or not: there a lease tells nothing.
bool LeasesTellNothing(int fd) {
  constexpr std::array<unsigned long, 4> kNetwork = {0x6969,       // NFS
                                                     0x517b,       // SMB
                                                     0xff534d42,   // CIFS
                                                     0xfe534d42};  // SMB2
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffff;
  return std::find(kNetwork.begin(), kNetwork.end(), type) != kNetwork.end();
}

// A read lease is granted only while no one has the file open for
// writing; once granted it is given back at once. A break of it in that
// moment signals SIGWINCH, which is ignored unless a handler is set, where
// the default SIGIO would end the run.
int PosixDisk::AwaitWriters(int fd, std::chrono::milliseconds wait) {
  if (::fcntl(fd, F_SETSIG, SIGWINCH) != 0) return -1;
  // A millisecond apart.
  for (std::int64_t i = 0;; ++i) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
      return 0;
    }
    if (errno != EAGAIN) return -1;
    if (i == 0 && LeasesTellNothing(fd)) {
      errno = EINVAL;
      return -1;
    }
    if (i >= wait.count()) return -1;
    struct timespec pause = {0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

PosixDisk posix_disk;
// Of this thread: the crash tests run two programs at once, each in a
// thread on a disk of its own.
thread_local Disk* current = &posix_disk;

}  // namespace

Disk& TheDisk() { return *current; }

namespace {

// Why a file found at a name is not one to take; 0 when it is. ENOENT
// for one with no name left: removed as it was looked at (the BBS deletes
// a spool file it has read; a record is renamed over), which is nobody's
// second name and no file at the name any more.
int Refusal(const FileStat& st) {
  if (st.symlink) return kSymlink;
  if (st.directory) return EISDIR;
  if (!st.regular) return kNotRegular;
  if (st.links == 0) return ENOENT;
  if (st.links != 1) return kLinked;
  return 0;
}

int Refuse(int err) {
  errno = err;
  return -1;
}

// Times a name that comes or goes between the look and the open is looked
// at again before it counts as replaced.
constexpr int kLooks = 4;

}  // namespace

int OpenSafe(const std::string& path, int flags, unsigned mode, bool* made) {
  Disk& d = TheDisk();
  bool create = flags & O_CREAT;
  flags = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK;
  for (int look = 0; look < kLooks; ++look) {
    FileStat before;
    bool found = d.LStat(path, before) == 0;
    if (found && before.links == 0) {
      // Being removed: a make waits in the kernel for the removal to end.
      found = false;
      errno = ENOENT;
    }
    if (!found && (errno != ENOENT || !create)) return -1;
    if (found) {
      if (int err = Refusal(before)) return Refuse(err);
    }
    int fd = d.Open(path, found ? flags : flags | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      if (create && errno == (found ? ENOENT : EEXIST)) continue;
      return -1;  // ELOOP: a link put there since the look
    }
    FileStat st;
    int err = d.Stat(fd, st) != 0 ? errno : Refusal(st);
    // Removed or replaced since the look: the name is looked at again, as
    // an open a moment later would have found it.
    if (err == ENOENT || (err == 0 && found && st.id != before.id)) {
      d.Close(fd);
      continue;
    }
    if (err == 0 && d.Unblock(fd) != 0) err = errno;
    if (err == 0) {
      if (made) *made = !found;
      return fd;
    }
    d.Close(fd);
    return Refuse(err);
  }
  return Refuse(kReplaced);
}

int CheckFile(const std::string& path) {
  FileStat st;
  if (TheDisk().LStat(path, st) != 0) return errno;
  return Refusal(st);
}

int RemoveOurs(const std::string& path) {
  FileStat st;
  if (TheDisk().LStat(path, st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  }
  if (int err = Refusal(st)) return err == ENOENT ? 0 : err;
  if (TheDisk().Unlink(path) != 0 && errno != ENOENT) return errno;
  return 0;
}

int CutSafe(const std::string& path, std::uint64_t length) {
  int fd = OpenSafe(path, O_WRONLY);
  if (fd < 0) return errno;
  int err = TheDisk().Truncate(fd, length) == 0 ? 0 : errno;
  TheDisk().Close(fd);
  return err;
}

int CreateFresh(const std::string& path, unsigned mode) {
  if (int err = RemoveOurs(path)) return Refuse(err);
  return TheDisk().Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

std::int64_t ReadFully(int fd, char* buf, std::size_t size,
                       std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    std::int64_t n = TheDisk().PRead(fd, buf + got, size - got, offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

int WriteFully(int fd, const char* buf, std::size_t size) {
  while (size > 0) {
    std::int64_t n = TheDisk().Write(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {
std::uint64_t disk_uses = 0;
}  // namespace

std::uint64_t DiskUse() { return disk_uses; }

Disk* UseDisk(Disk* d) {
  ++disk_uses;
  Disk* previous = current;
  current = d != nullptr ? d : &posix_disk;
  return previous;
}

}  // namespace dos
