// bbspost as built, with what the lock and race tests change about it:
//   --lock-wait-ms N    wait N ms for a lock held by someone else (not 60 s)
//   --no-lock           take no lock, to show what the lock prevents
//   --slow-sync MIN MAX every flush takes MIN to MAX ms more, as on an SD
//                       card
// and the program's own behaviour otherwise, its exit status included.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "bbs_lock.h"
#include "bbspost.h"
#include "disk.h"

namespace {

// The disk the program had, with flushes that take longer.
class SlowDisk final : public dos::Disk {
 public:
  SlowDisk(dos::Disk& disk, int min_ms, int max_ms)
      : d_(disk),
        rng_(static_cast<unsigned>(::getpid())),
        pause_(min_ms, max_ms) {}

  int Open(const std::string& path, int flags, unsigned mode) override {
    return d_.Open(path, flags, mode);
  }
  int Close(int fd) override { return d_.Close(fd); }
  std::int64_t Read(int fd, char* buf, std::size_t size) override {
    return d_.Read(fd, buf, size);
  }
  std::int64_t PRead(int fd, char* buf, std::size_t size,
                     std::uint64_t offset) override {
    return d_.PRead(fd, buf, size, offset);
  }
  std::int64_t Write(int fd, const char* buf, std::size_t size) override {
    return d_.Write(fd, buf, size);
  }
  int Truncate(int fd, std::uint64_t length) override {
    return d_.Truncate(fd, length);
  }
  int Sync(int fd) override {
    d_.Pause(std::chrono::milliseconds(pause_(rng_)));
    return d_.Sync(fd);
  }
  void StartWriteback(int fd) override { d_.StartWriteback(fd); }
  int Chmod(int fd, unsigned mode) override { return d_.Chmod(fd, mode); }
  int Stat(int fd, dos::FileStat& st) override { return d_.Stat(fd, st); }
  int LStat(const std::string& path, dos::FileStat& st) override {
    return d_.LStat(path, st);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return d_.Rename(from, to);
  }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return d_.RenameNoReplace(from, to);
  }
  int Unlink(const std::string& path) override { return d_.Unlink(path); }
  int Link(const std::string& from, const std::string& to) override {
    return d_.Link(from, to);
  }
  int List(const std::string& dir, std::vector<std::string>& names) override {
    return d_.List(dir, names);
  }
  int AwaitWriters(int fd) override { return d_.AwaitWriters(fd); }
  int ProcessId() override { return d_.ProcessId(); }
  bool ProcessExists(int pid) override { return d_.ProcessExists(pid); }
  void Pause(std::chrono::milliseconds d) override { d_.Pause(d); }
  std::int64_t Now() override { return d_.Now(); }

 private:
  dos::Disk& d_;
  std::mt19937 rng_;
  std::uniform_int_distribution<int> pause_;
};

[[noreturn]] void Usage() {
  std::fputs(
      "usage: bbspost_rig [--lock-wait-ms N] [--no-lock] [--slow-sync MIN "
      "MAX]\n",
      stderr);
  std::exit(64);
}

int Number(int argc, char** argv, int& i) {
  if (++i >= argc) Usage();
  return std::atoi(argv[i]);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGXFSZ, SIG_IGN);
  int slow_min = -1, slow_max = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--lock-wait-ms") {
      dos::TheLockPolicy().wait =
          std::chrono::milliseconds(Number(argc, argv, i));
    } else if (arg == "--no-lock") {
      dos::TheLockPolicy().off = true;
    } else if (arg == "--slow-sync") {
      slow_min = Number(argc, argv, i);
      slow_max = Number(argc, argv, i);
    } else {
      Usage();
    }
  }
  if (slow_min < 0) return PostAll(std::getenv("MYCALL"));
  SlowDisk slow(dos::TheDisk(), slow_min, slow_max);
  dos::UseDisk(&slow);
  return PostAll(std::getenv("MYCALL"));
}
