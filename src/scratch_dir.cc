/*
 * Gives a test a directory of its own, removed with the object, and runs a program in a child
 * process whose standard output and error land in nameless temporary files. The parent reads those
 * back once the child has ended.
 */
#include "scratch_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bbs.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may have taken away the owner's rights, which would stop the removal. Errors go to ec,
  // as a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void ScratchDir::Write(const std::string& rel, const std::string& bytes) const {
  fs::path p = Path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

void ScratchDir::MakeDir(const std::string& rel) const {
  fs::create_directories(Path(rel));
}

std::optional<std::string> ScratchDir::Read(const std::string& rel) const {
  std::ifstream f(Path(rel), std::ios::binary);
  // On Linux a directory can open as a stream, hence the second check.
  if (!f || fs::is_directory(Path(rel))) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool ScratchDir::Exists(const std::string& rel) const {
  // The link itself is looked at, so a dangling one counts as existing.
  return fs::exists(fs::symlink_status(Path(rel)));
}

std::vector<std::string> ScratchDir::List(const std::string& rel) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Path(rel))) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorted names can be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The child's writes moved the offset it shares with fd, so reading starts with a rewind.
std::string Slurp(int fd) {
  std::string all;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

int TempFile() {
  char name[] = "/tmp/bbs-out.XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  return fd;
}

}  // namespace

RunResult RunProgram(
    const std::string& program, const std::string& cwd,
    const std::map<std::string, std::optional<std::string>>& env,
    const std::map<int, std::uint64_t>& limits,
    const std::vector<std::string>& args) {
  // Files, unlike pipes, never fill up and block a child while the parent waits.
  int out = TempFile();
  int err = TempFile();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Failures before the program starts end with 125 (limit), 126 (directory) or 127 (exec);
    // _exit keeps the child from flushing stdio buffers copied from the parent.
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
      // Only the soft limit changes; a value above the hard one makes setrlimit fail.
      rl.rlim_cur = static_cast<rlim_t>(value);
      if (::setrlimit(resource, &rl) != 0) ::_exit(125);
    }
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  RunResult r;
  // As in a shell, death by signal 9 gives 137.
  r.status =
      WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = Slurp(out);
  r.err = Slurp(err);
  ::close(out);
  ::close(err);
  return r;
}
