/*
 * Makes throwaway directories for tests and runs programs in them, collecting output, exit status
 * and peak memory. RunProgram forks a child that applies its directory, environment, limits and
 * user before the exec, while the parent reads both pipes through Drain and only then reaps the
 * child. Failures to set up in the parent throw; those in the child show only as exit statuses 124
 * to 127.
 */
#include "scratch_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bbs.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real name. An unset or empty
  // TMPDIR gives /tmp/bbs.XXXXXX.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have taken the owner's rights from the directory, which would stop the removal.
  // Errors go to ec, as a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void ScratchDir::Write(const std::string& rel, const std::string& bytes) const {
  fs::path p = Path(rel);
  fs::create_directories(p.parent_path());
  // Asked before the open, which creates the file. symlink_status does not follow links, so even a
  // dangling link counts as present; whatever was there keeps its mode.
  bool made = !fs::exists(fs::symlink_status(p));
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
  // As under umask 022 whatever the tests run under: bbspost trusts no
  // control file that others may write.
  if (made) {
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
}

void ScratchDir::MakeDir(const std::string& rel) const {
  fs::create_directories(Path(rel));
}

std::optional<std::string> ScratchDir::Read(const std::string& rel) const {
  std::ifstream f(Path(rel), std::ios::binary);
  // On Linux a directory can be opened for reading, so the stream alone would not tell it from a
  // file.
  if (!f || fs::is_directory(Path(rel))) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool ScratchDir::Exists(const std::string& rel) const {
  return fs::exists(fs::symlink_status(Path(rel)));
}

std::vector<std::string> ScratchDir::List(const std::string& rel) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Path(rel))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

using Clock = std::chrono::steady_clock;

// The time left until deadline, for ppoll; null (wait for ever) when there
// is no deadline.
const struct timespec* TimeLeft(std::optional<Clock::time_point> deadline,
                                struct timespec& left) {
  if (!deadline) return nullptr;
  // A deadline already past gives zero, since ppoll rejects a negative time. 1.5 s left becomes
  // tv_sec 1 and tv_nsec 500000000.
  auto ns = std::max(Clock::duration::zero(), *deadline - Clock::now());
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(ns);
  left.tv_sec = whole.count();
  left.tv_nsec = std::chrono::nanoseconds(ns - whole).count();
  return &left;
}

// Reads both pipes to their ends; pipes, not files, so that a file size
// limit of the run does not cut its messages short. At deadline, if one is
// given, or once kill_when says so, the run is killed.
void Drain(int out, int err, RunResult& r, pid_t pid,
           std::optional<Clock::time_point> deadline,
           std::function<bool()> kill_when) {
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // After the kill both triggers are dropped, but the loop goes on until the pipes end, so
    // output written before it is kept.
    if (kill_when && kill_when()) {
      ::kill(pid, SIGKILL);
      kill_when = nullptr;
      deadline.reset();
    }
    struct timespec left;
    const struct timespec* wait = TimeLeft(deadline, left);
    const struct timespec tick = {0, 100 * 1000};
    // The tick replaces only a longer wait. With 50 us left, wait still points to left, so a
    // timeout below means the deadline and not a tick.
    if (kill_when &&
        (!wait || wait->tv_sec > 0 || wait->tv_nsec > tick.tv_nsec)) {
      wait = &tick;
    }
    int ready = ::ppoll(fds, 2, wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (ready == 0) {
      if (wait == &tick) continue;  // a look for kill_when
      ::kill(pid, SIGKILL);         // the deadline has come
      deadline.reset();
      kill_when = nullptr;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // ppoll skips negative descriptors and sets their revents to 0, so the other pipe can be
        // read on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

RunResult RunProgram(
    const std::string& program, const std::string& cwd,
    const std::map<std::string, std::optional<std::string>>& env,
    const std::map<int, std::uint64_t>& limits,
    const std::vector<std::string>& args,
    std::optional<std::chrono::microseconds> kill_after,
    std::optional<unsigned> user, const std::function<bool()>& kill_when) {
  int out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the program; the copies dup2 makes at 1
  // and 2 do not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const Clock::time_point start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    for (const auto& [resource, value] : limits) {
      struct rlimit rl;
      ::getrlimit(resource, &rl);
      // Only the soft limit changes. A value above the hard limit makes setrlimit fail, and the
      // child exits with 125.
      rl.rlim_cur = static_cast<rlim_t>(value);
      if (::setrlimit(resource, &rl) != 0) ::_exit(125);
    }
    // Groups go first and the user id last: once root is given up, the group calls would be
    // refused.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 ||
                 ::setuid(*user) != 0)) {
      ::_exit(124);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  std::optional<Clock::time_point> deadline;
  if (kill_after) deadline = start + *kill_after;
  // Drained before the wait, because a child blocked on a full pipe would never exit.
  Drain(out[0], err[0], r, pid, deadline, kill_when);
  int wstatus = 0;
  struct rusage usage {};
  ::wait4(pid, &wstatus, 0, &usage);
  r.max_rss_kb = usage.ru_maxrss;
  // A run killed with SIGKILL (9) gives 137.
  r.status =
      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}
