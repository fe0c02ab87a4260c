// The least a delivery agent that keeps its message safe can cost: read
// the message from standard input, append it to the file in one write and
// flush it, once.
//
//   deliver_floor <file> < message
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: deliver_floor <file> < message\n", stderr);
    return 2;
  }
  std::string message;
  char chunk[1 << 16];
  ssize_t n;
  while ((n = ::read(0, chunk, sizeof chunk)) > 0) {
    message.append(chunk, static_cast<std::size_t>(n));
  }
  if (n < 0) return 1;
  int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0660);
  if (fd < 0 ||
      ::write(fd, message.data(), message.size()) !=
          static_cast<ssize_t>(message.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
