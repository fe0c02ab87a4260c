#include "at_rest.h"

#include <cerrno>

#include "disk.h"

namespace dos {

bool AtRest(int fd, std::chrono::milliseconds wait) {
  if (TheDisk().AwaitWriters(fd, wait) == 0) return true;
  // A writer holds it open: it is at work, even while it pauses.
  if (errno == EAGAIN) return false;
  // No lease to be had: only the file's own time tells.
  FileStat st;
  if (TheDisk().Stat(fd, st) != 0) return false;
  constexpr std::int64_t kSettle = kSettleSeconds * 1000 * 1000 * 1000;
  return TheDisk().Now() - st.mtime_ns >= kSettle;
}

}  // namespace dos
