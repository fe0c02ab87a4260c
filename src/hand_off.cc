#include "hand_off.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace dos {

namespace {

class Spawned final : public HandOff {
 public:
  int Run(const std::vector<std::string>& argv, int in, Ended& ended) override {
    if (argv.empty()) return EINVAL;
    if (::lseek(in, 0, SEEK_SET) != 0) return errno;
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (int err = posix_spawn_file_actions_init(&actions)) return err;
    // The message is its standard input; every other file of ours is
    // opened close-on-exec, so none reaches it.
    int err = posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawnattr_t attr;
    bool attr_made = err == 0 && (err = posix_spawnattr_init(&attr)) == 0;
    if (attr_made) {
      // A signal we ignore (SIGXFSZ, say) is the command's own again.
      sigset_t all;
      sigfillset(&all);
      err = posix_spawnattr_setsigdefault(&attr, &all);
      if (err == 0)
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid = -1;
    if (err == 0) {
      err = posix_spawn(&pid, args[0], &actions, attr_made ? &attr : nullptr,
                        args.data(), environ);
    }
    if (attr_made) posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return err;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return errno;
    }
    ended = Ended();
    if (WIFEXITED(status)) {
      ended.exited = true;
      ended.status = WEXITSTATUS(status);
    } else {
      ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return 0;
  }
};

Spawned spawned;
thread_local HandOff* current = &spawned;

}  // namespace

HandOff& TheHandOff() { return *current; }

HandOff* UseHandOff(HandOff* h) {
  HandOff* before = current;
  current = h ? h : &spawned;
  return before;
}

std::string HowItEnded(const Ended& ended) {
  if (ended.exited) return "ended with status " + std::to_string(ended.status);
  return "was killed by signal " + std::to_string(ended.signal);
}

}  // namespace dos
