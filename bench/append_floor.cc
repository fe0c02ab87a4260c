// The least a converter that reopens its spool file for every message can
// cost: one buffered read loop over the input and, for each message, open
// for appending, one write of its bytes, close.
//
//   append_floor [--sync] <input file> <spool file>
//
// With --sync the spool file is flushed to disk at the end, as a converter
// that keeps its messages safe must do: the floor with durability.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool WriteEntry(const char* spool, std::string_view entry) {
  int fd = ::open(spool, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, entry.data(), entry.size()) ==
            static_cast<ssize_t>(entry.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool sync = argc == 4 && std::strcmp(argv[1], "--sync") == 0;
  if (sync) ++argv, --argc;
  if (argc != 3) {
    std::fputs("usage: append_floor [--sync] <input file> <spool file>\n",
               stderr);
    return 2;
  }
  int in = ::open(argv[1], O_RDONLY);
  if (in < 0) {
    std::perror(argv[1]);
    return 1;
  }
  constexpr std::string_view kEnd = "\r\n/EX\r\n";
  std::string buf;
  char chunk[1 << 16];
  ssize_t n;
  while ((n = ::read(in, chunk, sizeof chunk)) > 0) {
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t begin = 0, end;
    while ((end = buf.find(kEnd, begin)) != std::string::npos) {
      end += kEnd.size();
      if (!WriteEntry(argv[2],
                      std::string_view(buf).substr(begin, end - begin))) {
        std::perror(argv[2]);
        return 1;
      }
      begin = end;
    }
    buf.erase(0, begin);
  }
  if (!buf.empty() && !WriteEntry(argv[2], buf)) return 1;
  if (n < 0) return 1;
  if (sync) {
    int fd = ::open(argv[2], O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) return 1;
    ::close(fd);
  }
  return 0;
}
