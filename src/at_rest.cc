#include "at_rest.h"

#include "disk.h"

namespace dos {

bool AtRest(int fd) {
  if (TheDisk().AwaitWriters(fd) == 0) return true;
  // No lease, or a writer that held the file open all the while: then
  // only the file's own time tells.
  FileStat st;
  if (TheDisk().Stat(fd, st) != 0) return false;
  constexpr std::int64_t kSettle = kSettleSeconds * 1000 * 1000 * 1000;
  return TheDisk().Now() - st.mtime_ns >= kSettle;
}

}  // namespace dos
