/*
 * Simulates a file system in memory and works out what a crash could leave behind. Each inode
 * holds live values next to durable ones; calls change the live side, and Sync copies it to the
 * durable side. Directory changes also go into a log, from which PowerCut replays a first part
 * onto the durable entries. Mutating calls pass through Mutate, which counts and logs them and, at
 * the chosen op, keeps a copy of the state and fails this and later ones with EIO. CrashStates
 * then builds the distinct states a kill or power cut may leave, each of which can start a new
 * disk. The setup calls bypass Mutate, so they are neither counted nor able to crash.
 */
#include "sim_disk.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>

namespace dos {

namespace {

using Entries = std::map<std::string, std::uint64_t, std::less<>>;

// Sets errno and gives -1 in one expression, so that a call can end in "return Fail(e)".
int Fail(int e) {
  errno = e;
  return -1;
}

// The names of a path from "/", one at a time: those of the current
// directory first when it is relative; empty and "." ones left out.
// Paths are resolved at nearly every call, so nothing is copied.
class Names {
 public:
  // For an absolute path first_ stays empty and Next goes straight to second_. Both are views into
  // the caller's strings, which must outlive this object.
  Names(std::string_view cwd, std::string_view path)
      : first_(path.empty() || path[0] != '/' ? cwd : std::string_view()),
        second_(path) {}

  // False when there is none left.
  bool Next(std::string_view& name) {
    // Cuts one name off the front per round. "/a//b" gives "", "a", "" and "b", of which the two
    // empty ones are skipped.
    while (!first_.empty() || !second_.empty()) {
      std::string_view& rest = first_.empty() ? second_ : first_;
      // With no slash left, find gives npos, and min turns that into the rest's length, so the
      // last name is taken whole.
      std::size_t end = std::min(rest.find('/'), rest.size());
      name = rest.substr(0, end);
      // Drops the name and its slash; the min keeps remove_prefix within the view when no slash
      // follows.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (!name.empty() && name != ".") return true;
    }
    return false;
  }

 private:
  std::string_view first_, second_;
};

// Names an errno for the op log. Codes without a case here read "error" there.
const char* ErrName(int e) {
  switch (e) {
    case ENOENT:
      return "ENOENT";
    case EEXIST:
      return "EEXIST";
    case EISDIR:
      return "EISDIR";
    case ENOTDIR:
      return "ENOTDIR";
    case EBADF:
      return "EBADF";
    case EINVAL:
      return "EINVAL";
    case EBUSY:
      return "EBUSY";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case ENOSPC:
      return "ENOSPC";
    case EPERM:
      return "EPERM";
    default:
      return "error";
  }
}

std::string FlagNames(int flags) {
  // The access mode is a field and not a set of bits, so it is compared under O_ACCMODE; O_RDONLY
  // could not be found by testing a bit.
  std::string names = (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                      : (flags & O_ACCMODE) == O_RDWR ? "O_RDWR"
                                                      : "O_RDONLY";
  if (flags & O_CREAT) names += "|O_CREAT";
  if (flags & O_EXCL) names += "|O_EXCL";
  if (flags & O_TRUNC) names += "|O_TRUNC";
  if (flags & O_APPEND) names += "|O_APPEND";
  return names;
}

std::string Octal(unsigned n) {
  std::string s;
  // Takes the lowest octal digit first and puts each in front: 0644 gives "4", "44", "644". The
  // test comes last so that 0 gives "0" and not an empty string.
  do {
    s.insert(s.begin(), static_cast<char>('0' + (n & 7)));
    n >>= 3;
  } while (n != 0);
  return s;
}

bool ReadOnly(int flags) { return (flags & O_ACCMODE) == O_RDONLY; }

void Put(Entries& entries, const SimDisk::Edit& e) {
  // An edit with an inode sets the name, replacing what it led to; one without removes it. Make
  // applies edits to the live entries and PowerCut to the durable ones through this same function,
  // so a replay cannot differ from the original change.
  if (e.ino) {
    entries[e.name] = *e.ino;
  } else {
    entries.erase(e.name);
  }
}

void WriteAt(std::string& data, std::uint64_t offset, std::string_view bytes) {
  if (data.size() < offset) data.resize(offset, '\0');  // a gap of zeros
  // Overwrites what is there and appends the rest: "xyz" at offset 2 of "abcd" replaces two bytes
  // with three and gives "abxyz". Needs offset <= data.size(), which the resize above ensures.
  data.replace(
      offset, std::min<std::size_t>(bytes.size(), data.size() - offset), bytes);
}

std::int64_t CopyOut(const std::string& data, std::uint64_t offset, char* buf,
                     std::size_t size) {
  // Reading at or past the end gives 0 bytes. The check also keeps the subtraction below from
  // wrapping around.
  if (offset >= data.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(size, data.size() - offset);
  std::copy_n(data.data() + offset, n, buf);
  return static_cast<std::int64_t>(n);
}

// Drops the inodes that no state to come can reach: neither the tree as it
// is, nor as it stands durably, nor with any part of the log applied.
SimDisk::State Trim(SimDisk::State s) {
  // Starts from the root, the files held by writers, and each directory and inode the log
  // mentions, then follows entries. Descriptors are no part of a State, so an unlinked file that
  // is merely open is dropped.
  std::vector<std::uint64_t> todo = {SimDisk::kRoot};
  todo.insert(todo.end(), s.writers.begin(), s.writers.end());
  for (const SimDisk::Change& change : s.log) {
    for (const SimDisk::Edit& e : change) {
      todo.push_back(e.dir);
      if (e.ino) todo.push_back(*e.ino);
    }
  }
  std::set<std::uint64_t> seen;
  while (!todo.empty()) {
    std::uint64_t ino = todo.back();
    todo.pop_back();
    // An inode may be queued many times, through hard links or through both sets of entries; it is
    // expanded once.
    if (!seen.insert(ino).second) continue;
    const SimDisk::Inode& node = *s.inodes.at(ino);
    // Both sets count: a name removed from the live tree may come back from the durable entries
    // after a power cut.
    for (const Entries* entries : {&node.entries, &node.durable_entries}) {
      for (const auto& [name, child] : *entries) todo.push_back(child);
    }
  }
  std::erase_if(s.inodes, [&](const auto& n) { return !seen.count(n.first); });
  return s;
}

// What of each directory ("/a/") and file ("/a/f") below dir stands in
// out, as say tells it.
template <class Say>
void AddEach(const SimDisk::State& s, std::uint64_t dir,
             const std::string& prefix, const Say& say,
             std::map<std::string, std::string>& out) {
  // Walks the live entries, so a file with two names is listed under both. The recursion gets the
  // path without the final slash, since the prefix is joined with one.
  for (const auto& [name, ino] : s.inodes.at(dir)->entries) {
    const SimDisk::Inode& node = *s.inodes.at(ino);
    std::string path = prefix + "/" + name;
    out[node.dir ? path + "/" : path] = say(node);
    if (node.dir) AddEach(s, ino, path, say, out);
  }
}

// A file's bytes; nothing for a directory.
std::string Contents(const SimDisk::Inode& node) {
  return node.dir ? std::string() : *node.data;
}

// Its mode and owner, as "0660 0:0".
std::string ModeAndOwner(const SimDisk::Inode& node) {
  std::string mode = "0000";
  for (int i = 0; i < 4; ++i) {
    // Digit i counts from the right: for 0640, i = 0 to 3 puts 0, 4, 6, 0 at places 3, 2, 1, 0.
    mode[3 - i] = static_cast<char>('0' + ((node.mode >> (3 * i)) & 7));
  }
  return mode + " " + std::to_string(node.uid) + ":" + std::to_string(node.gid);
}

void Reach(const SimDisk::State& s, std::uint64_t ino,
           std::set<std::uint64_t>& seen) {
  // Collects the inodes reachable through live entries. The set stops a second visit, so a file
  // with several hard links is counted once in Used.
  if (!seen.insert(ino).second) return;
  for (const auto& [name, child] : s.inodes.at(ino)->entries) {
    Reach(s, child, seen);
  }
}

template <class T>
T Copy(const T& value) {
  return value;
}

// With room to grow as much again: most writes append.
std::string Copy(const std::string& bytes) {
  // Chosen over the template for strings, as a plain function wins when both match equally well.
  // Reserving twice the size lets the append that usually follows a clone go without another
  // allocation.
  std::string copy;
  copy.reserve(2 * bytes.size());
  copy = bytes;
  return copy;
}

}  // namespace

template <class T>
T& SimDisk::Shared<T>::Mutable() {
  // Copy on write. An empty handle gets a default value, a sole owner is changed in place, and a
  // value with other holders is cloned first so that theirs stays as it was. Snapshots of the disk
  // rest on this: change a shared value without going through here and the saved states change
  // too.
  if (!p_) {
    p_ = std::make_shared<T>();
  } else if (p_.use_count() > 1) {
    p_ = std::make_shared<T>(Copy(*p_));
  }
  return *p_;
}

// Mutable is defined in this source file, so the two instantiations are made here for users in
// other files to link against.
template class SimDisk::Shared<std::string>;
template class SimDisk::Shared<SimDisk::Inode>;

bool SimDisk::State::SameAs(const State& o) const {
  // The label and the apart mark are left out, so two crash states reached in different ways still
  // compare equal and CrashStates keeps one.
  return inodes == o.inodes && log == o.log && next_ino == o.next_ino &&
         writers == o.writers;
}

namespace {

// Process ids of the runs the disks stand for, never the same twice.
int NextPid() {
  static int next = 1000;
  return next++;
}

}  // namespace

SimDisk::SimDisk() : pid_(NextPid()) {}

// Takes over the state alone. Descriptors, locks and the op count are not part of it, and the new
// pid makes this a different process, as after a restart.
SimDisk::SimDisk(const State& s) : s_(s), pid_(NextPid()) {}

// Counts a mutating op and logs it, or crashes in its place.
template <class Body>
auto SimDisk::Mutate(std::string what, Body body) {
  using Result = decltype(body());
  // After the crash, ops fail without being counted or logged.
  if (crashed_) return Result{Fail(EIO)};
  // Compared before counting, so ops are numbered from 0: with crash_at_ 2, ops 0 and 1 run and
  // the third is replaced by the crash. Its body never runs, so at_crash_ is the state just before
  // it.
  if (ops_ == crash_at_) {
    crashed_ = true;
    crash_what_ = "crash at op " + std::to_string(ops_) + ": " + what;
    at_crash_ = s_;
    return Result{Fail(EIO)};
  }
  // An op that fails in its body counts as well, and is logged with its error.
  ++ops_;
  Result r = body();
  // Reads errno right after the body, before anything else can change it.
  if (r < 0) (what += ": ") += ErrName(errno);
  log_.push_back(std::move(what));
  if (after_op_) {
    // The hook may run calls that set errno; the caller must still see the value this op left.
    int err = errno;
    after_op_(log_.back());
    errno = err;
  }
  return r;
}

// Walks the path through the tree as it is now. 0 or an errno.
int SimDisk::Resolve(const std::string& path, Loc& loc) const {
  // Fills loc.dirs with the directories from the root down, loc.name with the last name and
  // loc.path with the absolute path. The last name is not looked up, so that callers can create
  // it: "/a/b/c" needs a and b to exist, and leaves "c" in loc.name. An error leaves loc half
  // filled.
  if (path.empty()) return ENOENT;
  loc.dirs.clear();
  loc.dirs.reserve(8);  // deeper paths are rare
  loc.dirs.push_back(kRoot);
  loc.name.clear();
  loc.path.clear();
  loc.path.reserve(cwd_.size() + path.size() + 1);
  Names names(cwd_, path);
  std::string_view part, next;
  // Reads one name ahead, as the last one is treated differently from those before it.
  for (bool more = names.Next(part); more; part = next) {
    more = names.Next(next);
    // Steps back along the directories walked so far; at the root it stays there. loc.path has one
    // "/name" for each directory after the root, so cutting at the last slash keeps the two in
    // step. If ".." comes last, loc.name stays empty.
    if (part == "..") {
      if (loc.dirs.size() > 1) {
        loc.dirs.pop_back();
        loc.path.resize(loc.path.rfind('/'));
      }
      continue;
    }
    if (!more) {
      loc.name = part;
      break;
    }
    const Entries& entries = Node(loc.dirs.back()).entries;
    auto it = entries.find(part);
    if (it == entries.end()) return ENOENT;
    if (!Node(it->second).dir) return ENOTDIR;
    loc.dirs.push_back(it->second);
    (loc.path += '/') += part;
  }
  if (!loc.name.empty()) (loc.path += '/') += loc.name;
  // The root has no names to join, so its path is written out here.
  if (loc.path.empty()) loc.path = "/";
  return 0;
}

std::optional<std::uint64_t> SimDisk::Find(const Loc& loc) const {
  // No last name means that the path ended at a directory already walked to: the root, or what
  // ".." led to.
  if (loc.name.empty()) return loc.dirs.back();
  const Entries& entries = Node(loc.dirs.back()).entries;
  auto it = entries.find(loc.name);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

// The path for the log: absolute where it could be resolved (err 0).
std::string SimDisk::Describe(const std::string& path, int err,
                              const Loc& loc) {
  // A path that failed to resolve is logged as the caller wrote it.
  return err == 0 ? loc.path : path;
}

std::string SimDisk::FdPath(int fd) const {
  auto it = fds_.find(fd);
  // The path is the one from the time of opening; a later rename does not change what is logged.
  return it != fds_.end() ? it->second.path : "fd " + std::to_string(fd);
}

SimDisk::OpenFile* SimDisk::Fd(int fd) {
  auto it = fds_.find(fd);
  return it != fds_.end() ? &it->second : nullptr;
}

// --- Setting up and looking

// Makes the directories of path that are missing; returns the last one.
std::uint64_t SimDisk::SetupDirs(const std::string& path) {
  std::vector<std::uint64_t> dirs = {kRoot};
  Names names(cwd_, path);
  for (std::string_view part; names.Next(part);) {
    if (part == "..") {
      // Follows ".." as Resolve does: never above the root.
      if (dirs.size() > 1) dirs.pop_back();
      continue;
    }
    const Entries& entries = Node(dirs.back()).entries;
    auto it = entries.find(part);
    std::uint64_t ino;
    if (it != entries.end()) {
      ino = it->second;
      if (!Node(ino).dir) {
        throw std::invalid_argument("a file: " + std::string(part));
      }
    } else {
      ino = s_.next_ino++;
      // The inode is stored before its entry, since an entry must always lead to an inode that
      // exists.
      s_.inodes[ino] = Shared<Inode>(Inode::Dir(0755));
      Settle(dirs.back(), std::string(part), ino);
    }
    dirs.push_back(ino);
  }
  return dirs.back();
}

// Puts an entry in place, durable at once: no logged change of that
// entry is left to undo it.
void SimDisk::Settle(std::uint64_t dir, const std::string& name,
                     std::uint64_t ino) {
  Inode& node = Writable(dir);
  node.entries[name] = ino;
  node.durable_entries[name] = ino;
  // If the log kept an unlink of "f" while setup puts "f" back, replaying it in PowerCut would
  // remove the file again.
  for (Change& change : s_.log) {
    std::erase_if(
        change, [&](const Edit& e) { return e.dir == dir && e.name == name; });
  }
  // CrashStates tries each length of the log, so emptied changes would only repeat states.
  std::erase_if(s_.log, [](const Change& c) { return c.empty(); });
}

void SimDisk::MakeDirs(const std::string& path) { SetupDirs(path); }

void SimDisk::WriteFile(const std::string& path, std::string_view bytes) {
  // Splits off the last name: "a/f" gives "a/" and "f", "/f" gives "/" and "f", and a bare "f"
  // goes to the current directory through ".".
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    throw std::invalid_argument("not a file name: " + path);
  }
  std::uint64_t dir =
      SetupDirs(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  const Entries& entries = Node(dir).entries;
  auto it = entries.find(name);
  if (it != entries.end() && Node(it->second).dir) {
    throw std::invalid_argument("a directory: " + path);
  }
  // An existing file keeps its inode, so its other hard links and open descriptors see the new
  // bytes.
  std::uint64_t ino = it != entries.end() ? it->second : s_.next_ino++;
  Inode& node = s_.inodes[ino].Mutable();
  node.mode = it != entries.end() ? node.mode : 0644;
  // Makes the whole file durable, including a mode or owner changed earlier and not yet synced.
  node.durable_mode = node.mode;
  node.durable_uid = node.uid;
  node.durable_gid = node.gid;
  node.data = node.durable_data = Bytes(std::string(bytes));
  node.mtime_ns = s_.clock_ns;
  Settle(dir, name, ino);
}

void SimDisk::SetOwner(const std::string& path, unsigned mode, unsigned uid,
                       unsigned gid) {
  Loc loc;
  std::optional<std::uint64_t> ino;
  if (Resolve(path, loc) == 0) ino = Find(loc);
  if (!ino) throw std::invalid_argument("no such file: " + path);
  Inode& node = Writable(*ino);
  // Set on both sides, so no crash state can show the earlier mode or owner. The mask keeps the
  // twelve mode bits.
  node.mode = node.durable_mode = mode & 07777;
  node.uid = node.durable_uid = uid;
  node.gid = node.durable_gid = gid;
}

void SimDisk::SetModified(const std::string& path, std::int64_t ns) {
  Loc loc;
  std::optional<std::uint64_t> ino;
  if (Resolve(path, loc) == 0) ino = Find(loc);
  // Throws for directories too, so a path without a last name cannot get past this.
  if (!ino || Node(*ino).dir) {
    throw std::invalid_argument("not a file: " + path);
  }
  Writable(*ino).mtime_ns = ns;
}

void SimDisk::Remove(const std::string& path) {
  Loc loc;
  std::optional<std::uint64_t> ino;
  if (Resolve(path, loc) == 0) ino = Find(loc);
  if (!ino || Node(*ino).dir) {
    throw std::invalid_argument("not a file: " + path);
  }
  Inode& dir = Writable(loc.dirs.back());
  // The counterpart of Settle: the name goes from both sets of entries, and logged edits of it go
  // too, or a replay could bring it back. The inode itself stays for descriptors that have it
  // open.
  dir.entries.erase(loc.name);
  dir.durable_entries.erase(loc.name);
  for (Change& change : s_.log) {
    std::erase_if(change, [&](const Edit& e) {
      return e.dir == loc.dirs.back() && e.name == loc.name;
    });
  }
  std::erase_if(s_.log, [](const Change& c) { return c.empty(); });
}

std::optional<std::string> SimDisk::ReadFile(const std::string& path) const {
  Loc loc;
  // Shows the live bytes, synced or not. As it does not look at crashed_, it also works after a
  // crash.
  if (Resolve(path, loc) != 0) return std::nullopt;
  std::optional<std::uint64_t> ino = Find(loc);
  if (!ino || Node(*ino).dir) return std::nullopt;
  return *Node(*ino).data;
}

std::map<std::string, std::string> SimDisk::Files() const {
  std::map<std::string, std::string> out;
  AddEach(s_, kRoot, "", Contents, out);
  return out;
}

std::map<std::string, std::string> SimDisk::Modes() const {
  std::map<std::string, std::string> out;
  AddEach(s_, kRoot, "", ModeAndOwner, out);
  return out;
}

void SimDisk::SetCwd(const std::string& path) {
  Loc loc;
  std::optional<std::uint64_t> ino;
  if (Resolve(path, loc) == 0) ino = Find(loc);
  if (!ino || !Node(*ino).dir) {
    throw std::invalid_argument("not a directory: " + path);
  }
  // Stores the resolved path, absolute and free of "." and "..". It is kept as text and walked
  // anew for each relative path.
  cwd_ = loc.path;
}

SimDisk::State SimDisk::state() const {
  // Trimming copies the state without its unreachable inodes; the disk itself keeps them.
  State s = Trim(s_);
  s.label = "state";
  return s;
}

// --- Crash states

std::vector<SimDisk::State> SimDisk::CrashStates(bool apart) const {
  std::vector<State> out;
  if (!crashed_) return out;
  // Trims before comparing, so that leftover inodes do not make equal states look different. The
  // first state found keeps its label, so the order of the calls below decides how a state is
  // described and whether it is marked apart.
  auto add = [&](State s, const std::string& how, bool files_apart = false) {
    s = Trim(std::move(s));
    for (const State& o : out) {
      if (o.SameAs(s)) return;
    }
    s.label = how + "; " + crash_what_;
    s.apart = files_apart;
    out.push_back(std::move(s));
  };
  auto add_apart = [&](State s, const std::string& how) {
    add(std::move(s), how, true);
  };
  add(at_crash_, "kill");
  // The crash replaced a write, and a kill may have let part of it through. Of 10 bytes, 1, 5 and
  // 9 are tried; of 2, just 1.
  if (cut_) {
    std::size_t n = cut_->bytes.size();
    for (std::size_t c : std::set<std::size_t>{1, n / 2, n - 1}) {
      // Skips the cuts that are none or all of the write. For n = 0, n - 1 wraps to a huge value
      // and is skipped here as well.
      if (c == 0 || c >= n) continue;
      State s = at_crash_;
      // Changes the live bytes of this copy alone. The power cuts below start from at_crash_
      // again, without any of this write.
      WriteAt(s.inodes.at(cut_->ino).Mutable().data.Mutable(), cut_->offset,
              std::string_view(cut_->bytes).substr(0, c));
      add(std::move(s), "kill, write cut to " + std::to_string(c) + " of " +
                            std::to_string(n) + " bytes");
    }
  }
  // The files a power cut may change, and of them those appended to.
  std::vector<std::uint64_t> unsynced;
  std::vector<std::pair<std::uint64_t, std::size_t>> appended;
  for (const auto& [ino, node] : at_crash_.inodes) {
    if (node->dir || !node->Unsynced()) continue;
    unsynced.push_back(ino);
    const std::string& now = *node->data;
    const std::string& synced = *node->durable_data;
    // An append shows by the synced bytes still standing at the front: synced "ab" and now "abcd"
    // make 2 bytes appended.
    if (now.size() > synced.size() && now.starts_with(synced)) {
      appended.emplace_back(ino, now.size() - synced.size());
    }
  }
  std::size_t u = at_crash_.log.size();
  // Directory changes are taken to reach the disk in log order, so each first part is tried, from
  // none to all: u changes give u + 1 lengths.
  for (std::size_t p = 0; p <= u; ++p) {
    const std::string dirs = "power cut, " + std::to_string(p) + " of " +
                             std::to_string(u) + " dir changes, data ";
    for (bool kept : {false, true}) {
      if (p == u && kept) continue;  // that is the kill state
      add(PowerCut(p, {kept, 0, std::nullopt}),
          dirs + (kept ? "kept" : "lost"));
    }
    // Files apart with all the directory changes or none: at each first
    // part of a long log they would be too many to run on from.
    if (!apart || (p != 0 && p != u)) continue;
    // With one file alone, each of these is one of the two above.
    for (std::uint64_t ino :
         unsynced.size() > 1 ? unsynced : std::vector<std::uint64_t>{}) {
      // One file goes against the others: the rest lost and this one kept, then the other way
      // round.
      for (bool kept : {false, true}) {
        add_apart(
            PowerCut(p, {kept, ino, std::nullopt}),
            dirs + (kept ? "kept" : "lost") + " but " + NameOf(ino) + "'s");
      }
    }
    for (const auto& [ino, n] : appended) {
      // The appended bytes are cut as the write above: of 8, the first 1, 4 or 7 survive while
      // other files lose their unsynced data.
      for (std::size_t c : std::set<std::size_t>{1, n / 2, n - 1}) {
        if (c == 0 || c >= n) continue;
        add_apart(PowerCut(p, {false, ino, c}),
                  dirs + "lost but " + std::to_string(c) + " of the " +
                      std::to_string(n) + " bytes appended to " + NameOf(ino));
      }
    }
  }
  return out;
}

// A name of the inode in the state of the crash, for the labels.
std::string SimDisk::NameOf(std::uint64_t ino) const {
  // Looks in live and durable entries, as a file may be left in just one of them. Gives the first
  // name found, without its directory, or the inode number if there is none.
  for (const auto& [dir, node] : at_crash_.inodes) {
    for (const Entries* entries : {&node->entries, &node->durable_entries}) {
      for (const auto& [name, to] : *entries) {
        if (to == ino) return name;
      }
    }
  }
  return "inode " + std::to_string(ino);
}

// What a power cut leaves with the first p logged changes on disk and the
// files as cut has them: all of it durable, as it is read back after the
// restart.
SimDisk::State SimDisk::PowerCut(std::size_t p, const DataCut& cut) const {
  State s = at_crash_;
  // The directories the first p changes touch, as those leave them.
  std::map<std::uint64_t, Entries> changed;
  // Replays on copies of the durable entries, taken when a directory is first touched. The edits
  // of one change go in together, so a logged rename whose directories are both unsynced is either
  // done or not done.
  for (std::size_t i = 0; i < p; ++i) {
    for (const Edit& e : s.log[i]) {
      auto it = changed.find(e.dir);
      if (it == changed.end()) {
        it = changed.emplace(e.dir, s.inodes.at(e.dir)->durable_entries).first;
      }
      Put(it->second, e);
    }
  }
  for (auto& [ino, shared] : s.inodes) {
    const Inode& node = *shared;
    auto it = changed.find(ino);
    const Entries& entries =
        it != changed.end() ? it->second : node.durable_entries;
    // The comparison flips the choice for the file singled out: with kept true, it alone is lost.
    // With a prefix there is no flip, so its mode and owner are treated like those of the rest.
    // CrashStates passes 0 when no file is singled out.
    bool kept = cut.kept != (ino == cut.except && !cut.prefix);
    // An inode that already stands so stays shared.
    if (!node.Unsynced() && node.entries == entries &&
        node.durable_entries == entries) {
      continue;
    }
    // entries may refer into the inode about to be changed, so it is copied before Mutable and the
    // assignments touch that inode.
    Entries now = entries;
    Inode& to = shared.Mutable();
    to.entries = now;
    to.durable_entries = std::move(now);
    if (ino == cut.except && cut.prefix) {
      // Counts from the synced length: with 10 bytes synced and a prefix of 4, the first 14 live
      // bytes remain.
      to.data =
          Bytes(to.data->substr(0, to.durable_data->size() + *cut.prefix));
    } else if (!kept) {
      to.data = to.durable_data;
    }
    // Comes after the choice above, which still needs the old durable bytes.
    to.durable_data = to.data;
    if (kept) {
      to.durable_mode = to.mode;
      to.durable_uid = to.uid;
      to.durable_gid = to.gid;
    } else {
      to.mode = to.durable_mode;
      to.uid = to.durable_uid;
      to.gid = to.durable_gid;
    }
  }
  // The changes are now either in the entries or lost, so none is left pending.
  s.log.clear();
  return s;
}

// --- The Disk calls

// Applies a directory change and logs it until its directories are synced.
void SimDisk::Make(const Change& change) {
  // Edits apply in the order given; a rename within one directory drops the old name and then sets
  // the new one.
  for (const Edit& e : change) Put(Writable(e.dir).entries, e);
  s_.log.push_back(change);
}

int SimDisk::Open(const std::string& path, int flags, unsigned mode) {
  // Opens that may create or truncate are ops, and so possible crash points, even if the file
  // turns out to exist. Others go past Mutate and need their own crash check.
  bool counted = flags & (O_CREAT | O_TRUNC);
  if (!counted && crashed_) return Fail(EIO);
  // Resolved once, for the log and the open alike.
  Loc loc;
  int err = Resolve(path, loc);
  if (!counted) return DoOpen(err, loc, flags, mode);
  return Mutate("open " + Describe(path, err, loc) + " " + FlagNames(flags),
                [&] { return DoOpen(err, loc, flags, mode); });
}

int SimDisk::DoOpen(int err, const Loc& loc, int flags, unsigned mode) {
  // Resolve's error is reported from here, inside the op, so that a failed creating open is still
  // counted and logged.
  if (err) return Fail(err);
  std::optional<std::uint64_t> ino = Find(loc);
  if (!ino) {
    if (!(flags & O_CREAT)) return Fail(ENOENT);
    if (flags & O_DIRECTORY) return Fail(EINVAL);  // as Linux has it
    ino = s_.next_ino++;
    s_.inodes[*ino] = Shared<Inode>(Inode::File(mode & 07777));
    Writable(*ino).mtime_ns = s_.clock_ns;
    // The new name is live but not durable: until its directory is synced, a power cut can lose
    // it, even if the file itself was synced.
    Make({Edit{loc.dirs.back(), loc.name, ino}});
  } else if ((flags & O_CREAT) && (flags & O_EXCL)) {
    // Comes before the directory test, so an exclusive create on a directory gives EEXIST and not
    // EISDIR.
    return Fail(EEXIST);
  } else if (Node(*ino).dir) {
    if (!ReadOnly(flags) || (flags & (O_CREAT | O_TRUNC))) return Fail(EISDIR);
  } else {
    if (flags & O_DIRECTORY) return Fail(ENOTDIR);
    if (flags & O_TRUNC) {
      Inode& node = Writable(*ino);
      // Empties the live bytes alone; the durable ones can come back after a power cut until the
      // file is synced.
      node.data = Bytes();
      node.mtime_ns = s_.clock_ns;
    }
  }
  int fd = 3;  // the lowest free one, as POSIX gives them
  while (fds_.count(fd)) ++fd;
  // Directories are logged with a final slash, except the root, whose path already is one.
  fds_[fd] =
      OpenFile{*ino, flags, 0,
               loc.path + (Node(*ino).dir && loc.path != "/" ? "/" : "")};
  return fd;
}

int SimDisk::Close(int fd) {
  if (auto it = fds_.find(fd); it != fds_.end()) {
    // The lock is stored by inode, which is known from the descriptor, so this must come before
    // the erase. A lock taken through another descriptor stays.
    auto lock = locks_.find(it->second.ino);
    if (lock != locks_.end() && lock->second == fd) locks_.erase(lock);
  }
  bool open = fds_.erase(fd) > 0;
  if (crashed_) return 0;
  return open ? 0 : Fail(EBADF);
}

std::int64_t SimDisk::Read(int fd, char* buf, std::size_t size) {
  OpenFile* f = Fd(fd);
  // For an unknown descriptor PRead fails, so n > 0 below also means that f is not null.
  std::int64_t n = PRead(fd, buf, size, f ? f->offset : 0);
  if (n > 0) f->offset += static_cast<std::uint64_t>(n);
  return n;
}

std::int64_t SimDisk::PRead(int fd, char* buf, std::size_t size,
                            std::uint64_t offset) {
  // Leaves the descriptor's offset alone; Read moves it afterwards.
  if (crashed_) return Fail(EIO);
  const OpenFile* f = Fd(fd);
  if (!f || (f->flags & O_ACCMODE) == O_WRONLY) return Fail(EBADF);
  if (Node(f->ino).dir) return Fail(EISDIR);
  return CopyOut(*Node(f->ino).data, offset, buf, size);
}

// 0 or an errno; w gets what the write would do.
int SimDisk::PlanWrite(int fd, const char* buf, std::size_t size,
                       PlannedWrite& w) const {
  auto it = fds_.find(fd);
  if (it == fds_.end() || ReadOnly(it->second.flags)) return EBADF;
  const OpenFile& f = it->second;
  const std::string& data = *Node(f.ino).data;
  w.ino = f.ino;
  // O_APPEND ignores the descriptor's own offset and goes to the end as it is at this write.
  w.offset = (f.flags & O_APPEND) ? data.size() : f.offset;
  std::uint64_t fits = size;
  if (capacity_) {
    // Only what grows the file takes room.
    std::uint64_t used = Used();
    std::uint64_t end =
        data.size() + (*capacity_ > used ? *capacity_ - used : 0);
    // Overwriting is free. With capacity 100, 95 used, a file of 10 bytes and offset 8, the end
    // may move to 15, so 7 bytes of a longer write fit.
    fits = std::min<std::uint64_t>(size, end > w.offset ? end - w.offset : 0);
  }
  // A write that fits in part is shortened; it fails when not one byte fits. A write of size 0
  // succeeds.
  if (size > 0 && fits == 0) return ENOSPC;
  w.bytes = std::string_view(buf, fits);
  return 0;
}

std::int64_t SimDisk::Write(int fd, const char* buf, std::size_t size) {
  // Must come before Mutate, which takes the crash at this same op count and does not run the
  // body. The bytes are copied, as the buffer belongs to the caller.
  if (!crashed_ && ops_ == crash_at_) {
    // The crash comes instead of this write: note it for the cut states.
    PlannedWrite w;
    if (PlanWrite(fd, buf, size, w) == 0) {
      cut_ = CutWrite{w.ino, w.offset, std::string(w.bytes)};
    }
  }
  std::string what =
      "write " + FdPath(fd) + " " + std::to_string(size) + " bytes";
  return Mutate(std::move(what), [&]() -> std::int64_t {
    PlannedWrite w;
    if (int e = PlanWrite(fd, buf, size, w)) return Fail(e);
    Inode& node = Writable(w.ino);
    WriteAt(node.data.Mutable(), w.offset, w.bytes);
    if (!w.bytes.empty()) node.mtime_ns = s_.clock_ns;
    // Moves to the end of what was written, also after an append.
    Fd(fd)->offset = w.offset + w.bytes.size();
    return static_cast<std::int64_t>(w.bytes.size());
  });
}

int SimDisk::Truncate(int fd, std::uint64_t length) {
  return Mutate("truncate " + FdPath(fd) + " " + std::to_string(length), [&] {
    const OpenFile* f = Fd(fd);
    if (!f) return Fail(EBADF);
    if (ReadOnly(f->flags)) return Fail(EINVAL);
    Inode& node = Writable(f->ino);
    // Cuts the live bytes, or extends them with zeros; the descriptor's offset stays where it was.
    node.data.Mutable().resize(length, '\0');
    node.mtime_ns = s_.clock_ns;
    return 0;
  });
}

int SimDisk::Sync(int fd) {
  return Mutate("sync " + FdPath(fd), [&] {
    const OpenFile* f = Fd(fd);
    if (!f) return Fail(EBADF);
    Inode& node = Writable(f->ino);
    // Makes the inode's own state durable. For a file that leaves out its name, which belongs to
    // the directory and needs a sync there.
    node.durable_data = node.data;
    node.durable_mode = node.mode;
    node.durable_uid = node.uid;
    node.durable_gid = node.gid;
    if (node.dir) {
      node.durable_entries = node.entries;
      // These edits are now in the durable entries. Those of other directories stay: after a
      // rename from one directory to another with just the target synced, a power cut can leave
      // both names.
      for (Change& change : s_.log) {
        std::erase_if(change, [&](const Edit& e) { return e.dir == f->ino; });
      }
      std::erase_if(s_.log, [](const Change& c) { return c.empty(); });
    }
    return 0;
  });
}

int SimDisk::Chmod(int fd, unsigned mode) {
  return Mutate("chmod " + FdPath(fd) + " " + Octal(mode), [&] {
    const OpenFile* f = Fd(fd);
    if (!f) return Fail(EBADF);
    // Changes the live mode; durable_mode follows at the next Sync, so a power cut may bring back
    // the old one.
    Writable(f->ino).mode = mode & 07777;
    return 0;
  });
}

int SimDisk::Chown(int fd, unsigned uid, unsigned gid) {
  return Mutate("chown " + FdPath(fd) + " " + std::to_string(uid) + ":" +
                    std::to_string(gid),
                [&] {
                  const OpenFile* f = Fd(fd);
                  if (!f) return Fail(EBADF);
                  Inode& node = Writable(f->ino);
                  node.uid = uid;
                  node.gid = gid;
                  return 0;
                });
}

// Touches the descriptor and nothing on disk, so it is not an op.
int SimDisk::Unblock(int fd) {
  if (crashed_) return Fail(EIO);
  OpenFile* f = Fd(fd);
  if (!f) return Fail(EBADF);
  f->flags &= ~O_NONBLOCK;
  return 0;
}

// The names a file has: the entries that lead to it.
std::uint64_t SimDisk::Links(std::uint64_t ino) const {
  std::uint64_t n = 0;
  for (const auto& [dir, node] : s_.inodes) {
    // The comparison adds 1 for each matching entry. A file unlinked while open gives 0.
    for (const auto& [name, to] : node->entries) n += to == ino;
  }
  return n;
}

namespace {

void Fill(const SimDisk::Inode& node, std::uint64_t ino, FileStat& st) {
  // Starts from a blank FileStat, so nothing stays from earlier use. The link count is left to the
  // callers, as finding it takes a search of the tree. The id is built from the inode number, so
  // hard links to one file share it.
  st = FileStat();
  st.regular = !node.dir;
  st.directory = node.dir;
  st.size = node.dir ? 0 : node.data->size();
  st.mode = node.mode;
  st.uid = node.uid;
  st.gid = node.gid;
  st.id = FileId{1, ino, static_cast<std::int64_t>(ino), 0};
  st.mtime_ns = node.mtime_ns;
}

}  // namespace

int SimDisk::Stat(int fd, FileStat& st) {
  if (crashed_) return Fail(EIO);
  const OpenFile* f = Fd(fd);
  if (!f) return Fail(EBADF);
  Fill(Node(f->ino), f->ino, st);
  if (!st.directory) st.links = Links(f->ino);
  return 0;
}

int SimDisk::LStat(const std::string& path, FileStat& st) {
  if (crashed_) return Fail(EIO);
  Loc loc;
  if (int e = Resolve(path, loc)) return Fail(e);
  std::optional<std::uint64_t> ino = Find(loc);
  if (!ino) return Fail(ENOENT);
  Fill(Node(*ino), *ino, st);
  if (!st.directory) st.links = Links(*ino);
  return 0;
}

int SimDisk::Rename(const std::string& from, const std::string& to) {
  return DoRename("rename ", from, to, true);
}

int SimDisk::RenameNoReplace(const std::string& from, const std::string& to) {
  return DoRename("rename-noreplace ", from, to, false);
}

int SimDisk::DoRename(const char* op, const std::string& from,
                      const std::string& to, bool replace) {
  // Resolved once, for the log and the rename alike.
  Loc a, b;
  // Errors are kept and returned inside the op, so a rename of a bad path is counted and logged
  // too. If both paths fail, the error of from wins.
  int from_err = Resolve(from, a);
  int to_err = Resolve(to, b);
  return Mutate(
      op + Describe(from, from_err, a) + " -> " + Describe(to, to_err, b), [&] {
        if (from_err || to_err) return Fail(from_err ? from_err : to_err);
        return Move(a, b, replace);
      });
}

// Renames what a leads to as b, over what b leads to if replace.
int SimDisk::Move(const Loc& a, const Loc& b, bool replace) {
  std::optional<std::uint64_t> src = Find(a);
  if (!src) return Fail(ENOENT);
  // A path without a last name is the root or came from "..", and has no entry here that could be
  // changed.
  if (a.name.empty() || b.name.empty()) return Fail(EBUSY);
  std::optional<std::uint64_t> dst = Find(b);
  if (dst && !replace) return Fail(EEXIST);
  // Two names of one file: as POSIX has it, the rename succeeds and both names stay. Without
  // replace, the line above has already refused.
  if (dst == src) return 0;
  if (int e = CheckReplace(*src, dst, b)) return Fail(e);
  // One change: the old name goes and the new one comes (dropping what it
  // named) together.
  Make({Edit{a.dirs.back(), a.name, std::nullopt},
        Edit{b.dirs.back(), b.name, src}});
  return 0;
}

// 0 or the errno of moving src to where to leads, over dst if there is one.
int SimDisk::CheckReplace(std::uint64_t src, std::optional<std::uint64_t> dst,
                          const Loc& to) const {
  bool dir = Node(src).dir;
  // to.dirs holds the directories above the target, so finding src there means moving a directory
  // into itself: /a to /a/b/c has a among them.
  if (dir && std::count(to.dirs.begin(), to.dirs.end(), src)) return EINVAL;
  if (!dst) return 0;
  const Inode& old = Node(*dst);
  if (dir && !old.dir) return ENOTDIR;
  if (!dir && old.dir) return EISDIR;
  // A directory may be replaced if it is empty; otherwise its contents would lose their place in
  // the tree.
  if (old.dir && !old.entries.empty()) return ENOTEMPTY;
  return 0;
}

int SimDisk::Unlink(const std::string& path) {
  // Resolved once, for the log and the unlink alike.
  Loc loc;
  int err = Resolve(path, loc);
  return Mutate("unlink " + Describe(path, err, loc), [&] {
    if (err) return Fail(err);
    std::optional<std::uint64_t> ino = Find(loc);
    if (!ino) return Fail(ENOENT);
    if (Node(*ino).dir) return Fail(EISDIR);
    // Removes the name, not the inode, so descriptors open on the file go on working.
    Make({Edit{loc.dirs.back(), loc.name, std::nullopt}});
    return 0;
  });
}

int SimDisk::Link(const std::string& from, const std::string& to) {
  // Resolved once, for the log and the link alike.
  Loc a, b;
  int from_err = Resolve(from, a);
  int to_err = Resolve(to, b);
  return Mutate(
      "link " + Describe(from, from_err, a) + " -> " + Describe(to, to_err, b),
      [&] {
        if (from_err || to_err) return Fail(from_err ? from_err : to_err);
        // Stands in for a file system without hard links. Comes after path errors but before the
        // source is looked up.
        if (no_links_) return Fail(EPERM);
        std::optional<std::uint64_t> src = Find(a);
        if (!src) return Fail(ENOENT);
        if (Node(*src).dir) return Fail(EPERM);
        if (b.name.empty() || Find(b)) return Fail(EEXIST);
        Make({Edit{b.dirs.back(), b.name, src}});
        return 0;
      });
}

int SimDisk::OpenDirectory(const std::string& path, std::string& reached) {
  int fd = Open(path, O_RDONLY | O_DIRECTORY, 0);
  // Resolve knows no symbolic links, so the path as given is what was reached. It is left unset on
  // failure.
  if (fd >= 0) reached = path;
  return fd;
}

int SimDisk::List(const std::string& dir, std::vector<std::string>& names) {
  if (crashed_) return Fail(EIO);
  Loc loc;
  if (int e = Resolve(dir, loc)) return Fail(e);
  std::optional<std::uint64_t> ino = Find(loc);
  if (!ino) return Fail(ENOENT);
  if (!Node(*ino).dir) return Fail(ENOTDIR);
  // Cleared once the checks are through, so a failure leaves the caller's list as it was. The
  // names come in sorted order, as the map keeps them.
  names.clear();
  for (const auto& [name, child] : Node(*ino).entries) names.push_back(name);
  return 0;
}

int SimDisk::AwaitWriters(int fd, std::chrono::milliseconds) {
  if (crashed_) return Fail(EIO);
  const OpenFile* f = Fd(fd);
  if (!f) return Fail(EBADF);
  // Answers at once and ignores the time allowed. Writers are those set by HoldOpen and any
  // descriptor here open for writing, fd itself included.
  if (!s_.leases) return Fail(EACCES);
  bool open = s_.writers.contains(f->ino) ||
              std::any_of(fds_.begin(), fds_.end(), [&](const auto& o) {
                return o.second.ino == f->ino && !ReadOnly(o.second.flags);
              });
  return open ? Fail(EAGAIN) : 0;
}

std::uint64_t SimDisk::HoldOpen(const std::string& path) {
  Loc loc;
  std::optional<std::uint64_t> ino;
  if (Resolve(path, loc) == 0) ino = Find(loc);
  if (!ino || Node(*ino).dir) {
    throw std::invalid_argument("not a file: " + path);
  }
  // The set belongs to the state, so the held file survives Trim and is still held in crash
  // states. The returned inode number is the handle for AppendHeld.
  s_.writers.insert(*ino);
  return *ino;
}

void SimDisk::AppendHeld(std::uint64_t writer, std::string_view bytes) {
  if (!s_.writers.contains(writer)) {
    throw std::invalid_argument("no writer holds it");
  }
  Inode& node = Writable(writer);
  // Goes by inode, so it works after the file was renamed or unlinked. The result is durable at
  // once, and with it any earlier unsynced bytes of the file.
  std::string data = *node.data + std::string(bytes);
  node.data = node.durable_data = Bytes(std::move(data));
  node.mtime_ns = s_.clock_ns;
}

int SimDisk::Lock(int fd, std::chrono::milliseconds wait) {
  if (crashed_) return Fail(EIO);
  const OpenFile* f = Fd(fd);
  if (!f) return Fail(EBADF);
  std::uint64_t ino = f->ino;
  // Locks belong to descriptors: locking again through the same one succeeds, while a second
  // descriptor on the file conflicts.
  auto held = [&] {
    auto it = locks_.find(ino);
    return it != locks_.end() && it->second != fd;
  };
  if (held()) {
    if (wait.count() <= 0) return Fail(EWOULDBLOCK);
    // The hook can act as the other party during the wait, releasing the lock or causing the
    // crash, so both are tested again after it.
    if (at_wait_) at_wait_();
    if (crashed_) return Fail(EIO);
    if (held()) {
      // No real time passes; the full wait is added to the simulated pauses before giving up.
      Pause(wait);
      return Fail(EWOULDBLOCK);
    }
  }
  locks_[ino] = fd;
  return 0;
}

bool SimDisk::ProcessExists(int pid) {
  return pid == pid_ ||
         std::find(alive_.begin(), alive_.end(), pid) != alive_.end();
}

void SimDisk::Pause(std::chrono::milliseconds d) {
  // Adds up the time instead of sleeping. The hook runs afterwards and so sees the new total.
  paused_ += d;
  if (at_pause_) at_pause_();
}

// The file data held now: of the files in the tree and of those open.
std::uint64_t SimDisk::Used() const {
  std::set<std::uint64_t> seen;
  Reach(s_, kRoot, seen);
  // An unlinked file keeps its room while it is open. The set counts a file once, however many
  // names or descriptors it has.
  for (const auto& [fd, f] : fds_) seen.insert(f.ino);
  std::uint64_t used = 0;
  for (std::uint64_t ino : seen) used += Node(ino).data->size();
  return used;
}

}  // namespace dos
