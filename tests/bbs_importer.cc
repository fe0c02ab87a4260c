/*
 * Runs a model of a spool reader in a forked child process. In each pass the child takes the lock
 * file, reads one entry from its saved offset, appends it to one of two record files and drops the
 * lock; a pass that reaches the end then deletes the spool. The parent calls Start, then Finish,
 * and reads the figures last, since the child writes them on leaving.
 */
#include "bbs_importer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "bbs_model.h"

namespace bbs {

namespace {

volatile sig_atomic_t stopping = 0;

void OnTerm(int) { stopping = 1; }

void Sleep(long us) {
  // nanosleep leaves the unslept rest in t, so an interrupted sleep goes on from there unless
  // stopping is set.
  struct timespec t = {us / 1000000, (us % 1000000) * 1000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR && !stopping) {
  }
}

// The gap between the lock and the delete is shorter than a sleep takes.
void Spin(long us) {
  struct timespec start, now;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000 +
               (now.tv_nsec - start.tv_nsec) / 1000 <
           us);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The bytes of path from offset to its end; false when it is gone.
bool ReadFrom(const std::string& path, std::size_t offset, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf,
                               static_cast<off_t>(offset + out.size()))) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

void Append(int fd, std::string_view bytes) {
  // A short or failed write ends the child with status 3, which makes Finish return false.
  if (::write(fd, bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size())) {
    ::_exit(3);
  }
}

class Model {
 public:
  explicit Model(const ImporterSetup& s)
      : s_(s),
        rng_(s.seed),
        stored_(::open(s.stored.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)),
        again_(::open(s.again.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {
    if (stored_ < 0 || again_ < 0) ::_exit(2);
  }

  void Run() {
    std::uniform_int_distribution<long> apart(1000, 4000);
    while (!stopping) {
      Sleep(apart(rng_));
      Pass();
    }
  }

  void Leave() const {
    FILE* f = std::fopen(s_.figures.c_str(), "w");
    if (!f) ::_exit(2);
    std::fprintf(f, "%ld %ld %ld %ld %ld %ld %ld\n", f_.passes, f_.stored,
                 f_.again, f_.partial, f_.lost_races, f_.waits, f_.deletes);
    std::fclose(f);
  }

 private:
  void Pass() {
    if (!Exists(s_.spool)) return;
    // A lock seen here costs a pause and keeps offset_; one that appears between this check and
    // the O_EXCL open is a lost race, which starts the spool over.
    if (Exists(s_.lock)) {
      ++f_.waits;
      Sleep(100 * 1000);
      return;
    }
    int fd = ::open(s_.lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno == EEXIST) LostRace();
      return;
    }
    ::close(fd);
    ++f_.passes;
    std::string rest;
    bool end = true;
    if (ReadFrom(s_.spool, offset_, rest)) end = Take(ReadEntry(rest), rest);
    ::unlink(s_.lock.c_str());
    if (end) {
      std::uniform_int_distribution<long> gap(75, 105);
      Spin(gap(rng_));
      ::unlink(s_.spool.c_str());
      ++f_.deletes;
      offset_ = replay_until_ = 0;
    }
  }

  // Stores what the pass read; true when it read to the end of the file.
  bool Take(const EntryRead& e, std::string_view rest) {
    if (e.kind == EntryRead::Kind::kPartial) ++f_.partial;
    // Only a whole entry moves offset_; no entry or a partial one counts as the end, so Pass
    // deletes the spool.
    if (e.kind != EntryRead::Kind::kWhole) return true;
    bool again = offset_ < replay_until_;
    if (!e.stored.empty()) {
      Append(again ? again_ : stored_, e.stored);
      ++f_.stored;
      f_.again += again;
    }
    offset_ += e.size;
    return e.size == rest.size();
  }

  // The import is aborted; the next, a while later, begins at the start.
  void LostRace() {
    ++f_.lost_races;
    // After entries of 100 and 200 bytes, a race lost at offset 300 sets this to 300: the entries
    // at 0 and 100 then go to again_, the one at 300 to stored_. A second loss at offset 100
    // leaves 300 standing.
    if (offset_ > replay_until_) replay_until_ = offset_;
    offset_ = 0;
    Sleep(50 * 1000);
  }

  const ImporterSetup& s_;
  std::mt19937 rng_;
  int stored_, again_;
  std::size_t offset_ = 0;
  std::size_t replay_until_ = 0;  // what was stored before a lost race
  ImporterFigures f_;
};

}  // namespace

// The model of the BBS's reader (bbs_model.h) reads the entry, from its
// measured rules; rejected and aborted ones are passed over unstored.
EntryRead ReadEntry(std::string_view bytes) {
  EntryRead e;
  Pass p = ReadEntry(bytes, 0);
  if (p.outcome == Outcome::kNone) return e;
  if (p.outcome == Outcome::kNoEnd) {
    e.kind = EntryRead::Kind::kPartial;
    return e;
  }
  e.kind = EntryRead::Kind::kWhole;
  // Counted from the start of bytes, not from p.begin, so that offset_ also passes whatever
  // precedes the entry.
  e.size = p.next;
  if (p.outcome == Outcome::kStored) {
    e.stored = std::string(bytes.substr(p.begin, p.next - p.begin));
  }
  return e;
}

Importer::~Importer() {
  // Finish leaves pid_ at -1, and kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Importer::Start() {
  pid_ = ::fork();
  if (pid_ != 0) return;
  struct sigaction sa = {};
  sa.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  Model model(s_);
  model.Run();
  model.Leave();
  ::_exit(0);
}

bool Importer::Finish(int max_ms) {
  bool gone = false;
  // With max_ms at 50 the spool is checked at about 0, 10, 20, 30 and 40 ms; a file that goes
  // during the last sleep still counts as present.
  for (int ms = 0; ms < max_ms && !(gone = !Exists(s_.spool)); ms += 10) {
    Sleep(10 * 1000);
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return gone && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ImporterFigures Importer::figures() const {
  ImporterFigures f;
  FILE* in = std::fopen(s_.figures.c_str(), "r");
  if (!in) return f;
  // The order must match that in Leave; fewer than seven numbers give the default figures.
  if (std::fscanf(in, "%ld %ld %ld %ld %ld %ld %ld", &f.passes, &f.stored,
                  &f.again, &f.partial, &f.lost_races, &f.waits,
                  &f.deletes) != 7) {
    f = ImporterFigures();
  }
  std::fclose(in);
  return f;
}

}  // namespace bbs
