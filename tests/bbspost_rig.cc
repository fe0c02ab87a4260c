// bbspost as built, with what the lock and race tests change about it:
//   --lock-wait-ms N    wait N ms for a lock held by someone else (not 60 s)
//   --no-lock           take no lock, to show what the lock prevents
//   --slow-sync MIN MAX every flush takes MIN to MAX ms more, as on an SD
//                       card
//   --no-lease          no lease is granted, as to a run of another user
//   --memory-out-after N memory runs out at the first read past N bytes
//   --memory-out-from N  and at every read from there on
// and the program's own behaviour otherwise, its exit status included.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "bbs_lock.h"
#include "bbspost.h"
#include "disk.h"
#include "forwarding_disk.h"

namespace {

// The disk the program had, with flushes that take longer.
class SlowDisk final : public ForwardingDisk {
 public:
  SlowDisk(dos::Disk& disk, int min_ms, int max_ms)
      : ForwardingDisk(disk),
        rng_(static_cast<unsigned>(::getpid())),
        pause_(min_ms, max_ms) {}

  int Sync(int fd) override {
    Pause(std::chrono::milliseconds(pause_(rng_)));
    return ForwardingDisk::Sync(fd);
  }

 private:
  std::mt19937 rng_;
  std::uniform_int_distribution<int> pause_;
};

[[noreturn]] void Usage() {
  std::fputs(
      "usage: bbspost_rig [--lock-wait-ms N] [--no-lock] [--slow-sync MIN "
      "MAX] [--no-lease] [--memory-out-after N | --memory-out-from N]\n",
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
  bool lease = true;
  long long memory = -1;
  bool for_good = false;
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
    } else if (arg == "--no-lease") {
      lease = false;
    } else if (arg == "--memory-out-after" || arg == "--memory-out-from") {
      for_good = arg == "--memory-out-from";
      memory = Number(argc, argv, i);
    } else {
      Usage();
    }
  }
  NoLeaseDisk no_lease(dos::TheDisk());
  if (!lease) dos::UseDisk(&no_lease);
  MemoryOutDisk memory_out(dos::TheDisk(),
                           static_cast<std::uint64_t>(std::max(memory, 0ll)),
                           for_good);
  if (memory >= 0) dos::UseDisk(&memory_out);
  if (slow_min < 0) return PostAll(std::getenv("MYCALL"));
  SlowDisk slow(dos::TheDisk(), slow_min, slow_max);
  dos::UseDisk(&slow);
  return PostAll(std::getenv("MYCALL"));
}
