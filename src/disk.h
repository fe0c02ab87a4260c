// The file-system operations of both programs, behind one narrow seam.
//
// The programs run on the POSIX file system. Tests put a simulated one in
// its place that can stop at any operation as a kill or a power cut would,
// so that every state a crash can leave is tried.
//
// Each call mirrors its POSIX namesake: flags are the O_* flags of
// <fcntl.h>, and a failure returns -1 with errno set.
#ifndef DISK_H_
#define DISK_H_

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dos {

// What tells one file from another across runs: device, inode and the
// time of its birth (0 where the file system does not keep it), so that a
// file that takes the inode of a deleted one is still another file.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t birth_sec = 0;
  std::uint32_t birth_nsec = 0;

  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileStat {
  bool regular = false;
  bool directory = false;
  bool symlink = false;  // only as LStat sees it
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  std::uint64_t links = 1;
  unsigned uid = 0, gid = 0;
  FileId id;
  std::int64_t mtime_ns = 0;  // last change of its data, on the clock's scale
};

class Disk {
 public:
  virtual ~Disk() = default;

  virtual int Open(const std::string& path, int flags, unsigned mode) = 0;
  virtual int Close(int fd) = 0;
  virtual std::int64_t Read(int fd, char* buf, std::size_t size) = 0;
  virtual std::int64_t PRead(int fd, char* buf, std::size_t size,
                             std::uint64_t offset) = 0;
  // Honours O_APPEND of the open.
  virtual std::int64_t Write(int fd, const char* buf, std::size_t size) = 0;
  virtual int Truncate(int fd, std::uint64_t length) = 0;
  virtual int Sync(int fd) = 0;  // fsync; on a directory, its entries
  // Starts writing the file's data to disk without waiting for it, so
  // that a later Sync has less to wait for. A hint: it may do nothing.
  virtual void StartWriteback(int /*fd*/) {}
  virtual int Chmod(int fd, unsigned mode) = 0;
  virtual int Chown(int fd, unsigned uid, unsigned gid) = 0;
  // Clears O_NONBLOCK, once the file is known to be one that never blocks.
  virtual int Unblock(int fd) = 0;
  virtual int Stat(int fd, FileStat& st) = 0;
  // Does not follow a last symbolic link.
  virtual int LStat(const std::string& path, FileStat& st) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Fails with EEXIST when to exists.
  virtual int RenameNoReplace(const std::string& from,
                              const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // Gives the file at from the second name to; fails with EEXIST when to
  // exists.
  virtual int Link(const std::string& from, const std::string& to) = 0;
  // Opens the directory at path, a last symbolic link not followed, and
  // sets reached to the name by which its files are reached through that
  // open directory while it stays open, so that a directory put in its
  // place meanwhile is not used (where the system cannot, path itself).
  // Returns the descriptor, to Close when done, or -1.
  virtual int OpenDirectory(const std::string& path, std::string& reached) = 0;
  // The names in dir, "." and ".." left out, in no particular order.
  virtual int List(const std::string& dir, std::vector<std::string>& names) = 0;
  // Waits up to wait until no process holds the file of fd (opened
  // read-only) open for writing, as a read lease tells: 0 when none does;
  // -1 with errno EAGAIN when one still does, so that more may come into
  // the file; -1 with another errno when no lease can tell (EACCES: a file
  // of another user, and no CAP_LEASE; EINVAL: a file system without
  // leases). One look when wait is 0.
  virtual int AwaitWriters(int fd, std::chrono::milliseconds wait) = 0;
  // Takes the exclusive lock (flock) of the file of fd: while another
  // open of it holds it, waits for up to wait (none: not at all), then
  // fails with EWOULDBLOCK. It goes with the last close of fd, and with
  // the process: a killed run holds none.
  virtual int Lock(int fd, std::chrono::milliseconds wait) = 0;
  // The time of day in nanoseconds since the epoch, as mtime_ns counts it.
  virtual std::int64_t Now() = 0;

  // What tells a lock file left by a killed run from one held by a live
  // process: the id of this process, and whether one of pid runs on this
  // host.
  virtual int ProcessId() = 0;
  // The effective user id of this process: whose files are ours.
  virtual unsigned UserId() = 0;
  virtual bool ProcessExists(int pid) = 0;
  // Waits for about d before another look at a file someone else holds.
  virtual void Pause(std::chrono::milliseconds d) = 0;
};

// Reads up to size bytes at offset of fd into buf, going on after short
// reads and interruptions: the count read (less than size only at the end
// of the file), or -1 with errno set.
std::int64_t ReadFully(int fd, char* buf, std::size_t size,
                       std::uint64_t offset);

// Why a file at a name that others can write is not taken; errno values
// that no open of a regular file gives, so that they tell what was found.
inline constexpr int kSymlink = ELOOP;           // a symbolic link
inline constexpr int kNotRegular = EMEDIUMTYPE;  // FIFO, device, socket
inline constexpr int kLinked = EMLINK;           // a regular file of 2+ names
inline constexpr int kReplaced = ESTALE;         // swapped as it was opened
// Of a file that only the running user makes: one of another user.
inline constexpr int kForeign = EUSERS;

// Whether err is one of these.
inline bool Refused(int err) {
  return err == kSymlink || err == kNotRegular || err == kLinked ||
         err == kReplaced;
}

// The one way the programs open a file that exists, or with O_CREAT may
// be made, in a directory others may write: a last symbolic link is never
// followed, a FIFO or device never waited on (O_NONBLOCK until it is
// known to be a regular file), and only a regular file with one link is
// taken, the one that was found before the open. O_TRUNC is not honoured
// (nothing is cut before it is checked); a missing file is made with
// O_EXCL, and made, when given, says so. -1 with errno set: one of the
// above, EISDIR, or the open's own.
int OpenSafe(const std::string& path, int flags, unsigned mode = 0,
             bool* made = nullptr);

// Makes a new file at path with O_CREAT|O_EXCL|O_NOFOLLOW, opened for
// writing. What stands there is removed first only when it can be one an
// interrupted run left: a regular file with one link; anything else is
// refused as OpenSafe refuses it.
int CreateFresh(const std::string& path, unsigned mode);

// 0 when what stands at path is a regular file with one link, as OpenSafe
// takes it; else an errno as OpenSafe's, or LStat's.
int CheckFile(const std::string& path);

// Removes what stands at path when it is a regular file with one link: 0,
// also when nothing is there; else an errno as OpenSafe's, and it stays.
int RemoveOurs(const std::string& path);

// Cuts the file at path, as OpenSafe takes it, back to length: 0 or an
// errno.
int CutSafe(const std::string& path, std::uint64_t length);

// Writes the size bytes at buf to fd, going on after short writes (any
// write of 2 GiB or more is one) and interruptions: 0, or an errno,
// ENOSPC when a write takes nothing.
int WriteFully(int fd, const char* buf, std::size_t size);

// The disk the programs use: the POSIX one unless a test put another in
// this thread.
Disk& TheDisk();

// Puts d in place of the current disk of this thread (null: the POSIX one
// again) and returns the one it replaces.
Disk* UseDisk(Disk* d);

// Counts the calls of UseDisk: what is known of the files of one disk is
// of no use on the next.
std::uint64_t DiskUse();

}  // namespace dos

#endif  // DISK_H_
