// The floor of a line converter's own work: read the input in chunks and
// write each chunk back out (a plain copy), and on the way find every line
// end with one memchr per line (lines), or test each line's first byte
// too (first), or count the line ends in one pass per chunk (count), or
// find them eight bytes at a time (swar); mmap-none and mmap-lines map the
// input instead of reading it.
//
//   scan_floor [none|lines|first|count|swar|mmap-none|mmap-lines] [KiB]
//              <input> <output>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string_view mode = argv[1];
  std::size_t chunk = std::strtoul(argv[2], nullptr, 10) * 1024;
  int in = ::open(argv[3], O_RDONLY);
  int out = ::open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (in < 0 || out < 0) return 1;
  std::vector<char> buf(chunk);
  std::size_t lines = 0, slashes = 0;
  if (mode.starts_with("mmap")) {
    struct stat st;
    if (::fstat(in, &st) != 0) return 1;
    std::size_t size = static_cast<std::size_t>(st.st_size);
    const char* map = static_cast<const char*>(
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0));
    if (map == MAP_FAILED) return 1;
    for (std::size_t at = 0; at < size; at += chunk) {
      std::size_t n = std::min(chunk, size - at);
      const char* p = map + at;
      const char* end = p + n;
      if (mode == "mmap-lines") {
        while (const char* lf = static_cast<const char*>(
                   std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
          ++lines;
          p = lf + 1;
        }
      }
      if (::write(out, map + at, n) != static_cast<ssize_t>(n)) return 1;
    }
    std::fprintf(stderr, "%zu lines\n", lines);
    return ::close(out) == 0 ? 0 : 1;
  }
  ssize_t n;
  while ((n = ::read(in, buf.data(), chunk)) > 0) {
    const char* p = buf.data();
    const char* end = p + n;
    if (mode == "lines" || mode == "first") {
      while (const char* lf = static_cast<const char*>(
                 std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
        if (mode == "first" && *p == '/') ++slashes;
        ++lines;
        p = lf + 1;
      }
    } else if (mode == "swar") {
      // Eight bytes at a time: the high bit of each LF byte, exactly, then
      // one step per line end.
      std::size_t i = 0, size = static_cast<std::size_t>(n);
      for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        std::uint64_t x = w ^ 0x0a0a0a0a0a0a0a0aull;
        std::uint64_t t = (x & 0x7f7f7f7f7f7f7f7full) + 0x7f7f7f7f7f7f7f7full;
        std::uint64_t m = ~(t | x | 0x7f7f7f7f7f7f7f7full);
        while (m != 0) {
          ++lines;  // line end at i + ctz(m) / 8
          m &= m - 1;
        }
      }
      for (; i < size; ++i) lines += p[i] == '\n';
    } else if (mode == "count") {
      lines += static_cast<std::size_t>(std::count(p, end, '\n'));
    }
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) return 1;
  }
  std::fprintf(stderr, "%zu lines %zu slashes\n", lines, slashes);
  return ::close(out) == 0 ? 0 : 1;
}
