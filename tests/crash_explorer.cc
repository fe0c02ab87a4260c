#include "crash_explorer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "numbered.h"

namespace crash {

namespace {

// What the runs say on stderr, in one temporary file made once: tens of
// thousands of runs would otherwise make and remove as many files. Each
// run's text follows the last one's; now and then the file is emptied.
class ErrCapture {
 public:
  ErrCapture() : file_(std::tmpfile()) {
    if (!file_) Fail("tmpfile");
  }
  ~ErrCapture() { std::fclose(file_); }
  ErrCapture(const ErrCapture&) = delete;
  ErrCapture& operator=(const ErrCapture&) = delete;

  void Begin() {
    std::fflush(nullptr);
    saved_ = dup(STDERR_FILENO);
    if (saved_ < 0 || dup2(fileno(file_), STDERR_FILENO) < 0) Fail("dup");
  }

  std::string End() {
    std::fflush(nullptr);
    if (dup2(saved_, STDERR_FILENO) < 0) Fail("dup2");
    close(saved_);
    int fd = fileno(file_);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, start_)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      start_ += n;
    }
    if (n < 0) Fail("pread");
    if (start_ > kKeep) {
      if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        Fail("emptying it");
      }
      start_ = 0;
    }
    return text;
  }

 private:
  [[noreturn]] static void Fail(const char* what) {
    throw std::runtime_error(std::string("capturing stderr: ") + what + ": " +
                             std::strerror(errno));
  }

  static constexpr off_t kKeep = 1 << 20;  // bytes before it is emptied

  std::FILE* file_;
  int saved_ = -1;
  off_t start_ = 0;  // where the text of the next run begins
};

ErrCapture& Err() {
  static ErrCapture capture;
  return capture;
}

// Where the modes and owners of two stations differ, in a few lines.
std::string ModeDifference(const std::map<std::string, std::string>& want,
                           const std::map<std::string, std::string>& got) {
  std::string text;
  for (const auto& [path, mode] : want) {
    auto it = got.find(path);
    if (it != got.end() && it->second != mode) {
      text += "  " + path + " is " + it->second + ", not " + mode + "\n";
    }
  }
  return text;
}

// Where two stations differ, in a few lines.
// Whether every line of said stands in told, in the same order.
bool LinesWithin(std::string_view said, std::string_view told) {
  while (!said.empty()) {
    std::string_view line = said.substr(0, said.find('\n') + 1);
    std::size_t at = told.find(line);
    while (at != std::string_view::npos && at > 0 && told[at - 1] != '\n') {
      at = told.find(line, at + 1);
    }
    if (at == std::string_view::npos) return false;
    said.remove_prefix(line.size());
    told.remove_prefix(at + line.size());
  }
  return true;
}

// The set-aside files of a station (names that end in ".BAD", any case).
Files AsideFiles(Files files) {
  std::erase_if(files, [](const auto& file) {
    std::string name = file.first.substr(file.first.rfind('/') + 1);
    for (char& c : name) c = static_cast<char>(std::toupper(c));
    return !name.ends_with(".BAD");
  });
  return files;
}

std::string Difference(const std::map<std::string, std::string>& want,
                       const std::map<std::string, std::string>& got) {
  std::string text;
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      text += "  missing " + path + "\n";
    } else if (it->second != bytes) {
      text += "  " + path + " differs: " + std::to_string(it->second.size()) +
              " bytes, not " + std::to_string(bytes.size()) + "\n";
    }
  }
  for (const auto& [path, bytes] : got) {
    if (!want.contains(path)) {
      text += "  left over " + path + " (" + std::to_string(bytes.size()) +
              " bytes)\n";
    }
  }
  return text;
}

// One run's process on a disk that another one shares: its own id, its
// own crash, and its open files, which a kill closes, and with them their
// locks.
class Process final : public dos::Disk {
 public:
  Process(dos::SimDisk& disk, int pid) : d_(disk), pid_(pid) {
    d_.SetAlive(pid_);
  }

  // Killed instead of doing mutating op number op; before, at is called.
  void KillAt(int op, std::function<void()> at) {
    kill_at_ = op;
    at_kill_ = std::move(at);
  }
  bool killed() const { return killed_; }
  int ops() const { return ops_; }

  int Open(const std::string& path, int flags, unsigned mode) override {
    if ((flags & (O_CREAT | O_TRUNC)) ? Hit() : killed_) return Dead();
    int fd = d_.Open(path, flags, mode);
    if (fd >= 0) fds_.insert(fd);
    return fd;
  }
  int Close(int fd) override {
    if (killed_) return 0;
    fds_.erase(fd);
    return d_.Close(fd);
  }
  std::int64_t Read(int fd, char* buf, std::size_t size) override {
    return killed_ ? Dead() : d_.Read(fd, buf, size);
  }
  std::int64_t PRead(int fd, char* buf, std::size_t size,
                     std::uint64_t offset) override {
    return killed_ ? Dead() : d_.PRead(fd, buf, size, offset);
  }
  std::int64_t Write(int fd, const char* buf, std::size_t size) override {
    return Hit() ? Dead() : d_.Write(fd, buf, size);
  }
  int Truncate(int fd, std::uint64_t length) override {
    return Hit() ? Dead() : d_.Truncate(fd, length);
  }
  int Sync(int fd) override { return Hit() ? Dead() : d_.Sync(fd); }
  int Chmod(int fd, unsigned mode) override {
    return Hit() ? Dead() : d_.Chmod(fd, mode);
  }
  int Chown(int fd, unsigned uid, unsigned gid) override {
    return Hit() ? Dead() : d_.Chown(fd, uid, gid);
  }
  int Unblock(int fd) override { return killed_ ? Dead() : d_.Unblock(fd); }
  int Stat(int fd, dos::FileStat& st) override {
    return killed_ ? Dead() : d_.Stat(fd, st);
  }
  int LStat(const std::string& path, dos::FileStat& st) override {
    return killed_ ? Dead() : d_.LStat(path, st);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Hit() ? Dead() : d_.Rename(from, to);
  }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return Hit() ? Dead() : d_.RenameNoReplace(from, to);
  }
  int Unlink(const std::string& path) override {
    return Hit() ? Dead() : d_.Unlink(path);
  }
  int Link(const std::string& from, const std::string& to) override {
    return Hit() ? Dead() : d_.Link(from, to);
  }
  int OpenDirectory(const std::string& path, std::string& reached) override {
    if (killed_) return Dead();
    int fd = d_.OpenDirectory(path, reached);
    if (fd >= 0) fds_.insert(fd);
    return fd;
  }
  int List(const std::string& dir, std::vector<std::string>& names) override {
    return killed_ ? Dead() : d_.List(dir, names);
  }
  int AwaitWriters(int fd, std::chrono::milliseconds wait) override {
    return killed_ ? Dead() : d_.AwaitWriters(fd, wait);
  }
  int Lock(int fd, std::chrono::milliseconds wait) override {
    return killed_ ? Dead() : d_.Lock(fd, wait);
  }
  std::int64_t Now() override { return d_.Now(); }
  int ProcessId() override { return pid_; }
  unsigned UserId() override { return d_.UserId(); }
  bool ProcessExists(int pid) override { return d_.ProcessExists(pid); }
  void Pause(std::chrono::milliseconds d) override { d_.Pause(d); }

 private:
  static int Dead() {
    errno = EIO;
    return -1;
  }
  // Whether the process is dead at this mutating op: killed before, or
  // now, in its place.
  bool Hit() {
    if (killed_) return true;
    if (ops_ != kill_at_) {
      ++ops_;
      return false;
    }
    if (at_kill_) at_kill_();
    killed_ = true;
    for (int fd : fds_) d_.Close(fd);
    fds_.clear();
    d_.SetEnded(pid_);
    return true;
  }

  dos::SimDisk& d_;
  int pid_;
  int kill_at_ = -1;
  int ops_ = 0;
  bool killed_ = false;
  std::function<void()> at_kill_;
  std::set<int> fds_;
};

// The entries of bytes, each through its end line, grouped by source.
std::map<char, std::vector<std::string>> BySource(
    std::string_view bytes,
    const std::function<char(std::string_view)>& source) {
  constexpr std::string_view kEnd = "\n/EX\r\n";
  std::map<char, std::vector<std::string>> out;
  std::size_t begin = 0;
  for (std::size_t at; (at = bytes.find(kEnd, begin)) != bytes.npos;) {
    std::string_view entry = bytes.substr(begin, at + kEnd.size() - begin);
    out[source(entry)].emplace_back(entry);
    begin = at + kEnd.size();
  }
  if (begin < bytes.size()) out['?'].emplace_back(bytes.substr(begin));
  return out;
}

}  // namespace

std::string Text(std::size_t n) {
  std::string text;
  for (int i = 0; text.size() < n; ++i) {
    text += Numbered("line ", i, " \xe4\xf6\xfc of a long body\r\n");
  }
  return text;
}

void LayStation(dos::SimDisk& disk, const std::string& control) {
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive/pktspool");
  disk.WriteFile("/bbs/BBSPOST.DAT", control);
}

std::string Message(const std::string& id, const std::string& body) {
  return "To: " + id + "@bbs\r\nFrom: " + id + "@x\r\nSubject: " + id +
         " test\r\n\r\n" + body + "Hello " + id + "\r\n/EX\r\n";
}

// Each state copies the large files it changes. Kept in the heap rather
// than mapped and unmapped for each copy, they cost a fraction of the time
// (mostly the system's, in page faults).
static bool KeepCopiesInTheHeap() {
  return mallopt(M_MMAP_THRESHOLD, 256 << 20) == 1 &&
         mallopt(M_TRIM_THRESHOLD, 256 << 20) == 1;
}

Result RunOn(dos::SimDisk& disk, const Program& program) {
  static const bool in_heap = KeepCopiesInTheHeap();
  (void)in_heap;
  disk.SetCwd("/bbs");
  setenv("DOSDRIVE", "/drive", 1);
  dos::Disk* before = dos::UseDisk(&disk);
  Err().Begin();
  Result r;
  r.status = program();
  r.err = Err().End();
  dos::UseDisk(before);
  r.ops = disk.ops();
  return r;
}

dos::SimDisk QuietRun(const dos::SimDisk::State& state,
                      const Program& program) {
  dos::SimDisk disk(state);
  Result r = RunOn(disk, program);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  return disk;
}

dos::SimDisk::State RunThenAppend(const dos::SimDisk::State& state,
                                  const Program& program,
                                  const std::string& path,
                                  const std::string& bytes) {
  dos::SimDisk disk(state);
  RunOn(disk, program);
  // The same file, as the writer's open one is.
  disk.WriteFile(path, disk.ReadFile(path).value_or("") + bytes);
  return disk.state();
}

dos::SimDisk::State RunThenLetGo(const dos::SimDisk::State& state,
                                 const Program& program,
                                 const std::string& bytes) {
  dos::SimDisk disk(state);
  RunOn(disk, program);
  std::uint64_t writer = *state.writers.begin();
  disk.AppendHeld(writer, bytes);
  disk.LetGo(writer);
  return disk.state();
}

Explorer::Explorer(dos::SimDisk::State station, Program program, View view)
    : station_(std::move(station)),
      program_(std::move(program)),
      view_(std::move(view)) {
  dos::SimDisk disk(station_);
  reference_ = RunOn(disk, program_);
  reference_.files = Seen(disk);
  reference_.modes = disk.Modes();
  reference_aside_ = AsideFiles(disk.Files());
  // A run after a crash that came when all was done finds nothing to do,
  // and says so as a run on the finished station does.
  dos::SimDisk done(disk.state());
  idle_ = RunOn(done, program_);
}

std::vector<dos::SimDisk::State> Explorer::Crash(
    const dos::SimDisk::State& state, int op, int& ops, bool apart) const {
  dos::SimDisk disk(state);
  disk.CrashAt(op);
  Result r = RunOn(disk, program_);
  ops = r.ops;
  if (!disk.crashed()) {
    // A crash after the run's last operation: the next one it would do.
    dos::UseDisk(&disk);
    dos::TheDisk().Unlink("/after the run");
    dos::UseDisk(nullptr);
  }
  return disk.CrashStates(apart);
}

void Explorer::Finish(const dos::SimDisk::State& state, const std::string& how,
                      Figures& f) const {
  ++f.recoveries;
  dos::SimDisk disk(state);
  Result r = RunOn(disk, program_);
  std::string diff = Difference(reference_.files, Seen(disk)) +
                     ModeDifference(reference_.modes, disk.Modes());
  auto same = [&](const Result& want) {
    return r.status == want.status && r.err == want.err;
  };
  auto within = [&] {
    return told_anywhere_ && r.status == reference_.status &&
           LinesWithin(r.err, reference_.err);
  };
  // Silent as a run with nothing left to do, the lines the crashed run did
  // not say lost with it: right only where the run set nothing aside
  // itself, or the operator would never hear of what it set aside.
  auto silent_ok = [&] { return AsideAsBefore(state); };
  if (diff.empty() &&
      (same(reference_) || (within() && (!r.err.empty() || silent_ok())) ||
       (same(idle_) && (!idle_.err.empty() || silent_ok())))) {
    return;
  }
  if (++f.failures > 5) return;  // the first few tell enough
  ADD_FAILURE() << how << "\n"
                << diff << "  status " << r.status << ", not "
                << reference_.status << "\n  said: " << r.err
                << "  not: " << reference_.err;
}

bool Explorer::AsideAsBefore(const dos::SimDisk::State& state) const {
  Files before = AsideFiles(dos::SimDisk(state).Files());
  return before == reference_aside_;
}

Figures Explorer::Everywhere(bool nested) {
  Figures f;
  for (int op = 0; op <= reference_.ops; ++op) {
    ++f.points;
    int ops = 0;
    for (const dos::SimDisk::State& s : Crash(station_, op, ops)) {
      ++f.states;
      f.apart += s.apart;
      Finish(s, s.label, f);
      if (!nested || s.apart) continue;
      // The recovering run, crashed at each of its own operations.
      int again = 0;
      Crash(s, -1, again);
      for (int op2 = 0; op2 <= again; ++op2) {
        int ignored = 0;
        for (const dos::SimDisk::State& s2 :
             Crash(s, op2, ignored, /*apart=*/false)) {
          ++f.states;
          Finish(s2, s.label + "\nthen " + s2.label, f);
        }
      }
    }
  }
  return f;
}

Figures Explorer::Chains(int chains, int depth, unsigned seed) {
  Figures f;
  std::mt19937 rng(seed);
  for (int c = 0; c < chains; ++c) {
    dos::SimDisk::State state = station_;
    std::string how =
        "seed " + std::to_string(seed) + ", chain " + std::to_string(c);
    bool apart = false;
    for (int d = 0; d < depth; ++d) {
      int ops = 0;
      Crash(state, -1, ops);  // how far a clean run from here goes
      int op = std::uniform_int_distribution<int>(0, ops)(rng);
      std::vector<dos::SimDisk::State> states = Crash(state, op, ops);
      ++f.points;
      state = states[std::uniform_int_distribution<std::size_t>(
          0, states.size() - 1)(rng)];
      how += "\nthen " + state.label;
      apart = apart || state.apart;
    }
    ++f.states;
    f.apart += apart;
    Finish(state, how, f);
  }
  return f;
}

AtOnceFigures AtOnce(const dos::SimDisk::State& station, const Program& first,
                     const Program& second,
                     const std::function<char(std::string_view)>& source,
                     bool told_anywhere, const View& view) {
  auto seen = [&view](const dos::SimDisk& d) {
    return view ? view(d.Files()) : d.Files();
  };
  // Clean runs one after the other, and how far first goes alone.
  dos::SimDisk clean(station);
  Result alone = RunOn(clean, first);
  Result after = RunOn(clean, second);
  const std::map<std::string, std::string> want = seen(clean);
  const std::map<std::string, std::string> want_modes = clean.Modes();
  // Runs that find all done, as the last ones may.
  dos::SimDisk finished(clean.state());
  Result idle1 = RunOn(finished, first);
  Result idle2 = RunOn(finished, second);
  const Files want_aside = AsideFiles(clean.Files());
  AtOnceFigures f;
  for (int op = 0; op <= alone.ops && f.failures <= 5; ++op) {
    ++f.points;
    dos::SimDisk disk(station);
    disk.SetCwd("/bbs");
    setenv("DOSDRIVE", "/drive", 1);
    Process a(disk, 1), b(disk, 2);
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false, done = false, go = false, waited = false;
    disk.AtEachWait([&] {
      std::unique_lock<std::mutex> l(m);
      waiting = waited = true;
      cv.notify_all();
      cv.wait(l, [&] { return go; });
      waiting = false;
    });
    std::thread beside;
    auto start = [&] {
      beside = std::thread([&] {
        dos::UseDisk(&b);
        second();
        dos::UseDisk(nullptr);
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
      });
      // It works up to its end, or until it waits for what a holds.
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return waiting || done; });
    };
    a.KillAt(op, start);
    Err().Begin();
    dos::UseDisk(&a);
    first();
    dos::UseDisk(nullptr);
    if (!a.killed()) start();  // killed after its last op
    {
      std::lock_guard<std::mutex> l(m);
      go = true;
      cv.notify_all();
    }
    beside.join();
    Err().End();
    disk.AtEachWait(nullptr);
    f.waited += waited;
    // The last runs, from what the two left. One may say nothing, as a run
    // on the finished station, only where they set nothing aside.
    const bool aside_before = AsideFiles(disk.Files()) == want_aside;
    auto as = [&](const Result& r, const Result& ran, const Result& idle) {
      return (r.status == ran.status && r.err == ran.err) ||
             (r.status == idle.status && r.err == idle.err &&
              (!idle.err.empty() || aside_before));
    };
    dos::SimDisk last(disk.state());
    Result r1 = RunOn(last, first);
    Result r2 = RunOn(last, second);
    std::map<std::string, std::string> got = seen(last);
    std::string diff;
    for (const auto& [path, bytes] : want) {
      auto it = got.find(path);
      bool entries = bytes.find("\n/EX\r\n") != std::string::npos;
      if (it == got.end()) {
        diff += "  missing " + path + "\n";
      } else if (entries
                     ? BySource(it->second, source) != BySource(bytes, source)
                     : it->second != bytes) {
        diff += "  " + path + " differs\n";
      }
    }
    for (const auto& [path, bytes] : got) {
      if (!want.contains(path)) diff += "  left over " + path + "\n";
    }
    diff += ModeDifference(want_modes, last.Modes());
    const bool told = told_anywhere
                          ? aside_before || !(r1.err + r2.err).empty()
                          : as(r1, alone, idle1) && as(r2, after, idle2);
    if (diff.empty() && told) {
      continue;
    }
    ++f.failures;
    ADD_FAILURE() << "first killed at op " << op << "\n"
                  << diff << "  last runs: " << r1.status << " " << r1.err
                  << ", " << r2.status << " " << r2.err;
  }
  return f;
}

}  // namespace crash
