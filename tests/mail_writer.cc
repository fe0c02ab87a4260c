#include "mail_writer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "numbered.h"

namespace {

std::string Id(int i) { return Numbered("m", i); }

}  // namespace

std::string RaceMessage(int i) {
  return "To: T" + std::to_string(i) + "@bbs\r\nFrom: " + Id(i) +
         "@x\r\nSubject: " + Id(i) + "\r\n\r\nbody of " + Id(i) + "\r\n/EX\r\n";
}

std::string RaceEntry(int i) {
  return "SP T" + std::to_string(i) + "@bbs < " + Id(i) + "\r\n" + Id(i) +
         "\r\n\r\nbody of " + Id(i) + "\r\n/EX\r\n";
}

pid_t StartMailWriter(const std::string& path, int n,
                      std::chrono::microseconds max_pause, unsigned seed) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> pause(0, max_pause.count());
  for (int i = 0; i < n; ++i) {
    std::string m = RaceMessage(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 ||
        ::write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
      ::_exit(1);
    }
    ::close(fd);
    long us = pause(rng);
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&t, nullptr);
  }
  ::_exit(0);
}
