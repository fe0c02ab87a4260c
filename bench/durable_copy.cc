// The reference a durable converter is measured against: copy the input to
// the output in 64 KiB reads and writes, then flush the output to disk. What
// no program that keeps its output safe can do with less work.
//
//   durable_copy <input file> <output file>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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
  if (argc != 3) {
    std::fputs("usage: durable_copy <input file> <output file>\n", stderr);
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
  if (::fsync(out) != 0 || ::close(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
