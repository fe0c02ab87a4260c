// A file system in memory for the tests, that can crash at any operation
// as a kill or a power cut would, and then tells every state the crash may
// leave, so that a test can run the programs on from each of them.
//
// What a power cut may take: file data, modes and owners changed since the
// file's last sync, each file's on its own, and of data appended a first
// part; and directory changes (creates, renames, unlinks) since their
// directory's last sync. The latter sit in one log in the order they were
// made, and a power cut keeps some first part of it, as a journal would.
#ifndef SIM_DISK_H_
#define SIM_DISK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "disk.h"

namespace dos {

class SimDisk final : public Disk {
 public:
  static constexpr std::uint64_t kRoot = 1;  // the inode of "/"

  // A value shared by the copies of a state until one of them changes
  // it: a crash leaves many states, and most hold the same inodes and the
  // same large files. A state and its copies stay in one thread.
  template <class T>
  class Shared {
   public:
    Shared() = default;  // a T()
    explicit Shared(T value) : p_(std::make_shared<T>(std::move(value))) {}
    const T& operator*() const { return p_ ? *p_ : None(); }
    const T* operator->() const { return &**this; }
    // The value to change, copied first when another state holds it.
    T& Mutable();
    friend bool operator==(const Shared& a, const Shared& b) {
      return a.p_ == b.p_ || *a == *b;
    }

   private:
    static const T& None() {
      static const T none;
      return none;
    }
    std::shared_ptr<T> p_;  // null: T()
  };
  using Bytes = Shared<std::string>;

  // A file or a directory: what it holds now, and what a power cut would
  // leave of it.
  struct Inode {
    bool dir = false;
    unsigned mode = 0;
    unsigned uid = 0, gid = 0;  // root's, as is the user of every run
    // As last synced; a new inode's are its first.
    unsigned durable_mode = 0, durable_uid = 0, durable_gid = 0;
    std::int64_t mtime_ns = 0;  // the clock at the last change of data
    Bytes data, durable_data;   // a file's
    // A dir's; found by a part of a path as it stands.
    std::map<std::string, std::uint64_t, std::less<>> entries, durable_entries;
    static Inode Dir(unsigned mode) {
      Inode node = File(mode);
      node.dir = true;
      return node;
    }
    static Inode File(unsigned mode) {
      Inode node;
      node.mode = node.durable_mode = mode;
      return node;
    }
    // Whether a power cut may change it: data, mode or owner not synced.
    bool Unsynced() const {
      return data != durable_data || mode != durable_mode ||
             uid != durable_uid || gid != durable_gid;
    }
    friend bool operator==(const Inode&, const Inode&) = default;
  };
  // One directory entry as a change leaves it; no ino: the entry is gone.
  struct Edit {
    std::uint64_t dir = 0;
    std::string name;
    std::optional<std::uint64_t> ino;
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  // One directory change, made at once (a rename edits two entries).
  using Change = std::vector<Edit>;

  struct State {
    std::map<std::uint64_t, Shared<Inode>> inodes = {
        {kRoot, Shared<Inode>(Inode::Dir(0755))}};
    std::vector<Change> log;  // the unsynced directory changes, oldest first
    std::uint64_t next_ino = kRoot + 1;  // inode numbers are never reused
    // The time of day, which stands still unless a test moves it.
    std::int64_t clock_ns = std::int64_t{1700000000} * 1000000000;
    bool leases = true;  // granted, as to a file's owner
    // The files that a writer outside the runs holds open, as mail
    // software that appends as mail arrives: it lives through a crash.
    std::set<std::uint64_t> writers;
    std::string label;  // how the state came about
    // A power cut that kept some unsynced files' data and lost others'
    // (or part of one's): the crash tests run on from it, but crash that
    // run again only in their chains, as there are many.
    bool apart = false;
    // The same files, durable or not, and the same log; labels aside.
    bool SameAs(const State& o) const;
  };

  SimDisk();  // an empty root "/", current directory "/"
  // From a state (e.g. one a crash left): no open files, op count 0,
  // current directory "/".
  explicit SimDisk(const State& s);

  // Each disk stands for one run of a program: a process of its own,
  // with an id no other disk has. The processes of other disks have
  // ended, unless set alive.
  int pid() const { return pid_; }
  void SetAlive(int pid) { alive_.push_back(pid); }

  // Setting up and looking: never counted, never crash; what they write is
  // durable at once. Misuse (a file where a directory must be) throws
  // std::invalid_argument.
  void MakeDirs(const std::string& path);
  void WriteFile(const std::string& path, std::string_view bytes);
  std::optional<std::string> ReadFile(const std::string& path) const;
  // Every directory ("/a/" -> "") and regular file ("/a/f" -> bytes)
  // below "/", by absolute path; "/" itself left out.
  std::map<std::string, std::string> Files() const;
  // The same paths, each with its mode and owner ("0660 0:0").
  std::map<std::string, std::string> Modes() const;
  // Sets a file's or directory's mode and owner, durably at once.
  void SetOwner(const std::string& path, unsigned mode, unsigned uid,
                unsigned gid);
  void SetCwd(const std::string& path);  // an existing directory
  State state() const;
  // The clock, and the time of the last change of a file's data, which
  // WriteFile and every write set to the clock.
  void SetClock(std::int64_t ns) { s_.clock_ns = ns; }
  void SetModified(const std::string& path, std::int64_t ns);
  // From now on AwaitWriters cannot tell (EACCES), as for a file of
  // another user or on a file system without leases.
  void RefuseLeases() { s_.leases = false; }
  // A writer outside the runs opens the file at path for appending and
  // holds it open until LetGo: AwaitWriters says so (EAGAIN), unless
  // leases are refused. What it appends goes into that file wherever it
  // stands now, also when no name leads to it any more (then it is lost).
  // Returns what stands for the writer.
  std::uint64_t HoldOpen(const std::string& path);
  void AppendHeld(std::uint64_t writer, std::string_view bytes);
  void LetGo(std::uint64_t writer) { s_.writers.erase(writer); }

  // Crashes. The mutating operations, counted from 0 and each a place a
  // crash may come: Open with O_CREAT or O_TRUNC, Write, Truncate, Sync,
  // Chmod, Chown, Rename, RenameNoReplace, Unlink, Link; failed ones too.
  int ops() const { return ops_; }
  // One line per mutating op done, e.g. "write /a 3 bytes",
  // "rename /a -> /b", "sync /bbs/", "unlink /x: ENOENT".
  std::vector<std::string> log() const { return log_; }
  // The crash comes instead of op number op, which is not done. After it
  // every call fails with EIO, but Close, which returns 0.
  void CrashAt(int op) { crash_at_ = op; }
  bool crashed() const { return crashed_; }
  // Every state the crash may leave (none before it), no two the same:
  // "kill" (all done before the crash stands), "kill, write cut" (part of
  // the write the crash came instead of is done) and "power cut" (a first
  // part of the directory log, with the files not synced all as last
  // synced or all as they are; and with none of the log or all of it,
  // files apart: one file as it is and the others as synced, and the
  // other way round; one file's appended data kept in part, to its first
  // byte, half and all but its last byte, the others as synced). A file's
  // mode and owner go with its data. Where apart is false, only the kill
  // states and those of all data lost or kept.
  std::vector<State> CrashStates(bool apart = true) const;
  // Bytes of file data the disk holds at the most; a write past it is cut
  // short, and one of which nothing fits fails with ENOSPC.
  void SetCapacity(std::uint64_t bytes) { capacity_ = bytes; }
  // A file system without hard links: Link fails with EPERM.
  void SetNoLinks() { no_links_ = true; }

  // What happens around the program, for the tests: a call after each
  // mutating op done, with its log line, and one at each Pause, which
  // takes no time. They may use the setting-up calls, and Remove.
  void AfterEachOp(std::function<void(const std::string& what)> f) {
    after_op_ = std::move(f);
  }
  void AtEachPause(std::function<void()> f) { at_pause_ = std::move(f); }
  // A call when a Lock would wait for the lock another open holds; the
  // lock is looked at again once it returns, and when still held, the
  // wait has passed (as a Pause of it) and Lock fails with EWOULDBLOCK.
  void AtEachWait(std::function<void()> f) { at_wait_ = std::move(f); }
  // The process pid has ended: it no longer exists for ProcessExists.
  void SetEnded(int pid) { std::erase(alive_, pid); }
  // The time the Pause calls stood for, in all.
  std::chrono::milliseconds paused() const { return paused_; }
  // Removes the file at path, durably at once, as another program would
  // (setting up: never counted).
  void Remove(const std::string& path);

  int Open(const std::string& path, int flags, unsigned mode) override;
  int Close(int fd) override;
  std::int64_t Read(int fd, char* buf, std::size_t size) override;
  std::int64_t PRead(int fd, char* buf, std::size_t size,
                     std::uint64_t offset) override;
  std::int64_t Write(int fd, const char* buf, std::size_t size) override;
  int Truncate(int fd, std::uint64_t length) override;
  int Sync(int fd) override;
  int Chmod(int fd, unsigned mode) override;
  int Chown(int fd, unsigned uid, unsigned gid) override;
  int Unblock(int fd) override;
  int Stat(int fd, FileStat& st) override;
  int LStat(const std::string& path, FileStat& st) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  // No symbolic links here, and nothing swaps a directory: the path.
  int OpenDirectory(const std::string& path, std::string& reached) override;
  int List(const std::string& dir, std::vector<std::string>& names) override;
  // EAGAIN while a writer holds the file open (an open of this disk for
  // writing, or one of HoldOpen), takes no time; EACCES when leases are
  // refused.
  int AwaitWriters(int fd, std::chrono::milliseconds wait) override;
  // Locks, as flock: each held by one open, given back at its close; none
  // in a state, as a crash ends the processes that held them.
  int Lock(int fd, std::chrono::milliseconds wait) override;
  std::int64_t Now() override { return s_.clock_ns; }
  int Link(const std::string& from, const std::string& to) override;
  int ProcessId() override { return pid_; }
  unsigned UserId() override { return 0; }
  bool ProcessExists(int pid) override;
  void Pause(std::chrono::milliseconds d) override;

 private:
  struct OpenFile {
    std::uint64_t ino = 0;
    int flags = 0;
    std::uint64_t offset = 0;
    std::string path;  // as opened, for the log
  };
  // Where a path leads: the directories from "/" down to its parent, and
  // its last name ("" when the path names a directory by "/" or "..").
  struct Loc {
    std::vector<std::uint64_t> dirs;
    std::string name;
    std::string path;  // absolute, "." and ".." gone
  };
  // A write as it would be done: the bytes that fit, where they go.
  struct PlannedWrite {
    std::uint64_t ino = 0;
    std::uint64_t offset = 0;
    std::string_view bytes;  // of the caller's buffer
  };
  // The write a crash came instead of, its bytes kept.
  struct CutWrite {
    std::uint64_t ino = 0;
    std::uint64_t offset = 0;
    std::string bytes;
  };

  template <class Body>
  auto Mutate(std::string what, Body body);
  int Resolve(const std::string& path, Loc& loc) const;
  std::optional<std::uint64_t> Find(const Loc& loc) const;
  static std::string Describe(const std::string& path, int err, const Loc& loc);
  std::string FdPath(int fd) const;
  OpenFile* Fd(int fd);
  const Inode& Node(std::uint64_t ino) const { return *s_.inodes.at(ino); }
  std::uint64_t Links(std::uint64_t ino) const;
  Inode& Writable(std::uint64_t ino) { return s_.inodes.at(ino).Mutable(); }
  std::uint64_t SetupDirs(const std::string& path);
  void Settle(std::uint64_t dir, const std::string& name, std::uint64_t ino);
  void Make(const Change& change);
  int DoOpen(int err, const Loc& loc, int flags, unsigned mode);
  int DoRename(const char* op, const std::string& from, const std::string& to,
               bool replace);
  int Move(const Loc& a, const Loc& b, bool replace);
  int CheckReplace(std::uint64_t src, std::optional<std::uint64_t> dst,
                   const Loc& to) const;
  int PlanWrite(int fd, const char* buf, std::size_t size,
                PlannedWrite& w) const;
  std::uint64_t Used() const;
  // How a power cut leaves the files not synced: as they are (kept) or as
  // last synced; the file except the other way, or, with prefix, that file
  // as synced and that many of the bytes appended to it since.
  struct DataCut {
    bool kept = false;
    std::uint64_t except = 0;  // none
    std::optional<std::size_t> prefix;
  };
  State PowerCut(std::size_t p, const DataCut& cut) const;
  std::string NameOf(std::uint64_t ino) const;

  State s_;
  std::map<int, OpenFile> fds_;
  std::string cwd_ = "/";
  int ops_ = 0;
  std::vector<std::string> log_;
  int crash_at_ = -1;
  bool crashed_ = false;
  std::string crash_what_;       // the op the crash came instead of
  State at_crash_;               // the state when it came
  std::optional<CutWrite> cut_;  // that op, when it was a write
  std::optional<std::uint64_t> capacity_;
  bool no_links_ = false;
  int pid_;
  std::vector<int> alive_;
  std::function<void(const std::string&)> after_op_;
  std::function<void()> at_pause_;
  std::function<void()> at_wait_;
  std::map<std::uint64_t, int> locks_;  // of an inode, by the fd holding it
  std::chrono::milliseconds paused_{0};
};

}  // namespace dos

#endif  // SIM_DISK_H_
