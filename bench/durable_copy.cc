// The reference a durable converter is measured against: copy the input to
// the output in 64 KiB reads and writes, then flush the output to disk. What
// no program that keeps its output safe can do with less work.
//
//   durable_copy [--no-sync] [--unlink] <input file> <output file>
//
// --no-sync leaves out the flush: the plain copy through a buffer that a
// converter's reading and writing cost where flushing costs nothing (on a
// RAM disk). --unlink deletes the input after the copy, as the programs
// delete what they converted: on a RAM disk freeing its pages is a cost
// that a plain copy does not have.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool WriteAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
    if (n < 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool sync = true, unlink = false;
  for (; argc > 1 && argv[1][0] == '-'; --argc, ++argv) {
    if (std::strcmp(argv[1], "--no-sync") == 0) {
      sync = false;
    } else if (std::strcmp(argv[1], "--unlink") == 0) {
      unlink = true;
    } else {
      break;
    }
  }
  if (argc != 3) {
    std::fputs(
        "usage: durable_copy [--no-sync] [--unlink] <input file> "
        "<output file>\n",
        stderr);
    return 2;
  }
  int in = ::open(argv[1], O_RDONLY);
  if (in < 0) {
    std::perror(argv[1]);
    return 1;
  }
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    std::perror(argv[2]);
    return 1;
  }
  static char chunk[1 << 16];
  ssize_t n;
  while ((n = ::read(in, chunk, sizeof chunk)) > 0) {
    if (!WriteAll(out, chunk, n)) {
      std::perror(argv[2]);
      return 1;
    }
  }
  if (n < 0) {
    std::perror(argv[1]);
    return 1;
  }
  if ((sync && ::fsync(out) != 0) || ::close(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  if (unlink && (::close(in) != 0 || ::unlink(argv[1]) != 0)) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
