#include "hand_off.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace dos {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when pid ends (pidfd_open), or -1
// where the kernel has none.
int EndNotice(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The signals that end a run, by a terminal (^C), a service manager or
// the operator. The command runs in a group of its own, which they no
// longer reach: while it runs, they stop it (see EndingSignal).
constexpr int kEnding[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

volatile sig_atomic_t caught = 0;

void Catch(int sig) { caught = sig; }

// What the outermost EndingHeld found and puts back.
int holds = 0;
struct sigaction before[std::size(kEnding)];
sigset_t mask_before;

// The mask to wait with, and the command's: as it was before the hold.
const sigset_t* Waiting() { return &mask_before; }

// Waits until pid has ended, deadline has come or (where heed) an ending
// signal was caught: 0, with ended telling whether it ended, or an errno. The
// child is not reaped, so that its process id, and so its group's, stays its
// own while the group is stopped.
int WaitUntil(pid_t pid, int notice, Clock::time_point deadline, bool heed,
              bool& ended) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    ended = info.si_pid == pid;
    if (ended || (heed && caught != 0)) return 0;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Looked at every 10 ms where the kernel gives no notice of the end.
    auto ms = std::min<long long>(left.count(), notice >= 0 ? 60000 : 10);
    timespec ts{static_cast<time_t>(ms / 1000),
                static_cast<long>(ms % 1000) * 1000000};
    pollfd p{notice, POLLIN, 0};
    if (::ppoll(&p, notice >= 0 ? 1 : 0, &ts, Waiting()) < 0 &&
        errno != EINTR) {
      return errno;
    }
  }
}

// Waits for pid within limit; past it, or on an ending signal, stops its
// process group as the header says. 0, or an errno; the child is reaped
// either way.
int WaitBounded(pid_t pid, std::chrono::seconds limit, Ended& ended) {
  int notice = EndNotice(pid);
  bool done = false;
  int err = WaitUntil(pid, notice, Clock::now() + limit, true, done);
  bool stop = err == 0 && !done;
  if (stop) {
    if (caught == 0) ended.stopped = limit;
    ::kill(-pid, SIGTERM);
    err = WaitUntil(pid, notice, Clock::now() + kStopGrace, false, done);
    // What is left of a stopped command's group goes with it.
    ::kill(-pid, SIGKILL);
  }
  if (notice >= 0) ::close(notice);
  if (err != 0 && !stop) return err;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (WIFEXITED(status)) {
    ended.exited = true;
    ended.status = WEXITSTATUS(status);
  } else {
    ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return 0;
}

class Spawned final : public HandOff {
 public:
  int Run(const std::vector<std::string>& argv, int in,
          std::chrono::seconds limit, Ended& ended) override {
    if (argv.empty()) return EINVAL;
    if (::lseek(in, 0, SEEK_SET) != 0) return errno;
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An ignored SIGCHLD, which a caller may pass on to us across exec,
    // has the kernel reap the command at once: its exit status, the only
    // word of whether it took the message, would be lost, and a message
    // it took sent again by every run.
    struct sigaction child {};
    child.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &child, nullptr);
    // From before the command starts, so that no ending signal falls
    // between its start and the wait (the caller's hold, where it has
    // one, goes on behind the end too).
    EndingHeld held;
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
      if (err == 0) err = posix_spawnattr_setsigmask(&attr, Waiting());
      // A process group of its own, so that a stop reaches whatever it
      // started (sendmail's postdrop) and nothing of ours.
      if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);
      if (err == 0) {
        err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETPGROUP);
      }
    }
    pid_t pid = -1;
    if (err == 0) {
      err = posix_spawn(&pid, args[0], &actions, attr_made ? &attr : nullptr,
                        args.data(), environ);
    }
    if (attr_made) posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return err;
    ended = Ended();
    return WaitBounded(pid, limit, ended);
  }
};

Spawned spawned;
thread_local HandOff* current = &spawned;

}  // namespace

EndingHeld::EndingHeld() {
  if (holds++ != 0) return;
  caught = 0;
  sigset_t held;
  sigemptyset(&held);
  struct sigaction on {};
  on.sa_handler = Catch;
  sigemptyset(&on.sa_mask);
  for (std::size_t i = 0; i < std::size(kEnding); ++i) {
    ::sigaction(kEnding[i], nullptr, &before[i]);
    if (before[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kEnding[i], &on, nullptr);
    sigaddset(&held, kEnding[i]);
  }
  ::sigprocmask(SIG_BLOCK, &held, &mask_before);
}

EndingHeld::~EndingHeld() {
  if (--holds != 0) return;
  // One that came outside the waits is still pending: the mask is put
  // back first, so that it is caught (for EndingSignal), not obeyed by
  // its default action before the caller keeps what the command took.
  ::sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  for (std::size_t i = 0; i < std::size(kEnding); ++i) {
    ::sigaction(kEnding[i], &before[i], nullptr);
  }
}

HandOff& TheHandOff() { return *current; }

int EndingSignal() { return caught; }

HandOff* UseHandOff(HandOff* h) {
  HandOff* before = current;
  current = h ? h : &spawned;
  return before;
}

std::string HowItEnded(const Ended& ended) {
  if (ended.stopped.count() != 0) {
    return "did not end within " + std::to_string(ended.stopped.count()) +
           " s and was stopped";
  }
  if (ended.exited) return "ended with status " + std::to_string(ended.status);
  return "was killed by signal " + std::to_string(ended.signal);
}

}  // namespace dos
