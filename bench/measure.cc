// Runs a command and prints its wall time in seconds, its peak resident
// memory in KiB and its user and system CPU seconds. A small process of its
// own, so that the figure is the command's and not that of a large parent it
// was forked from.
//
//   measure [--then-unlink FILE] <command> [arguments...]
//
// --then-unlink deletes FILE once the command has ended, inside the timing:
// "cat, then rm" without the start of an rm process, as a program deletes
// its input once it is delivered.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* unlink_after = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "--then-unlink") == 0) {
    unlink_after = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) {
    std::fputs("usage: measure [--then-unlink FILE] <command> [arguments...]\n",
               stderr);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::execvp(argv[1], argv + 1);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (::wait4(pid, &status, 0, &usage) < 0) return 2;
  if (unlink_after != nullptr && ::unlink(unlink_after) != 0) {
    std::perror(unlink_after);
    return 2;
  }
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  std::fprintf(stderr, "measure: %.6f %ld %.6f %.6f\n", wall.count(),
               usage.ru_maxrss, seconds(usage.ru_utime),
               seconds(usage.ru_stime));
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
