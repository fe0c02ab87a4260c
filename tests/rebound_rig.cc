// rebound as built, with what the race and fault tests change about it:
//   --no-lease            no lease is granted, as to a run of another user
//   --memory-out-after N  memory runs out at the first read past N bytes
//   --memory-out-from N   and at every read from there on
// and the program's own behaviour otherwise, its exit status included.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "disk.h"
#include "forwarding_disk.h"
#include "rebound.h"

int main(int argc, char** argv) {
  signal(SIGXFSZ, SIG_IGN);
  std::unique_ptr<dos::Disk> no_lease, memory_out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--no-lease") {
      no_lease = std::make_unique<NoLeaseDisk>(dos::TheDisk());
      dos::UseDisk(no_lease.get());
    } else if ((arg == "--memory-out-after" || arg == "--memory-out-from") &&
               i + 1 < argc) {
      memory_out = std::make_unique<MemoryOutDisk>(
          dos::TheDisk(), std::strtoull(argv[++i], nullptr, 10),
          arg == "--memory-out-from");
      dos::UseDisk(memory_out.get());
    } else {
      std::fputs(
          "usage: rebound_rig [--no-lease] [--memory-out-after N | "
          "--memory-out-from N]\n",
          stderr);
      return 64;
    }
  }
  return AnswerQueue();
}
