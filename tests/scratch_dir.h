// Scratch directories and program runs for the tests.
#ifndef SCRATCH_DIR_H_
#define SCRATCH_DIR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes bytes to rel, creating the directories on the way; a file it
  // makes is writable by its owner alone.
  void Write(const std::string& rel, const std::string& bytes) const;
  void MakeDir(const std::string& rel) const;
  // The bytes of rel; nullopt when there is no such file.
  std::optional<std::string> Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;
  // The names in directory rel, sorted.
  std::vector<std::string> List(const std::string& rel = ".") const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the run's peak resident memory (ru_maxrss)
};

// Runs program in cwd, with the arguments args (none by default). env
// changes the environment: a value sets a variable, nullopt removes it.
// limits lowers resource limits of the run (RLIMIT_FSIZE, ...) to the
// values given. kill_after, when given, kills the run with SIGKILL that
// long after its start, unless it has ended by then. user, when given, is
// the user and group id the run has (the caller must be root). kill_when,
// when given, is asked about every 0.1 ms while the run lasts, and once
// it says true the run is killed with SIGKILL: a kill at a state seen
// from outside, such as a lock the run holds.
RunResult RunProgram(
    const std::string& program, const std::string& cwd,
    const std::map<std::string, std::optional<std::string>>& env = {},
    const std::map<int, std::uint64_t>& limits = {},
    const std::vector<std::string>& args = {},
    std::optional<std::chrono::microseconds> kill_after = std::nullopt,
    std::optional<unsigned> user = std::nullopt,
    const std::function<bool()>& kill_when = {});

#endif  // SCRATCH_DIR_H_
