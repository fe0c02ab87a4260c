// Scratch stations with mail of known messages queued in them, for the
// fault and kill tests of both programs.
#ifndef STATION_H_
#define STATION_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mail_check.h"
#include "scratch_dir.h"

enum class Program { kBbspost, kRebound };

using Limits = std::map<int, std::uint64_t>;

// A scratch station: "bbs" is the current directory of both programs,
// "drive" the root of the current drive with the spool directory in it.
// Paths are relative to the station.
class Station {
 public:
  Station();

  const ScratchDir& dir() const { return dir_; }

  // A run of program, with MYCALL set to "MYSTN", in the station
  // directory cwd; killed after kill_after, or once kill_when says so (see
  // RunProgram).
  RunResult Run(Program program, const Limits& limits = {},
                std::optional<std::chrono::microseconds> kill_after = {},
                const std::string& cwd = "bbs",
                const std::function<bool()>& kill_when = {}) const;

  // A run of program's rig (bbspost_rig, rebound_rig) with args, as Run.
  RunResult RunRig(Program program, std::vector<std::string> args) const;

  // Makes the runs from now on run as another user than the tests, who
  // write the inputs, so that the programs get no lease on them (only a
  // file's owner does). The station's directories are handed to that user.
  // False when the tests cannot do that, as they do not run as root (or
  // that user cannot reach the station).
  bool RunAsAnotherUser();
  // Makes the runs from now on get no lease on the inputs: as another
  // user where the tests can, else through the rigs' seam (--no-lease),
  // which refuses every lease as the kernel does to a non-owner.
  void RefuseLeases();

 private:
  ScratchDir dir_;
  std::optional<unsigned> user_;
  bool no_lease_ = false;  // the programs run through their rigs
};

// The file at rel of s last changed a minute ago, as a run that long after
// its writer finds it: past the settle time, which tells where no lease
// does. Nothing happens when there is no such file.
void SetBack(const Station& s, const std::string& rel);

// Every file of a station: its bytes, mode and time of change; what is no
// regular file (a link, a FIFO...) by its type alone.
using Snapshot =
    std::map<std::string, std::tuple<std::string, unsigned,
                                     std::filesystem::file_time_type>>;
Snapshot Take(const Station& s);

// name in lower case, as the hidden files beside an input are named.
std::string Lower(std::string_view name);

// An input file and the messages it holds.
struct Source {
  std::string name;  // as the ledger knows it
  std::string path;
  std::vector<std::string> messages;
  std::string rest = {};  // what follows them and is never converted
  // Messages that are set aside, each standing before messages[at], in
  // their order; the ledger knows them as AsideName(), an output lists it
  // as its source.
  struct Aside {
    std::size_t at = 0;
    std::string bytes;
  };
  std::vector<Aside> asides = {};

  // Its bytes as laid into the station: the messages, with the ones set
  // aside among them, then the rest.
  std::string Bytes() const;
  // What is left of them with done messages converted, and the first
  // asides_done of those to set aside set aside.
  std::string Left(std::size_t done, std::size_t asides_done) const;
  std::string AsideName() const { return name + " set aside"; }
  // A hidden file that the programs keep beside the input, named after
  // it with suffix: ".work" (the claimed input), ".record" (its progress
  // record), ".rest" (a rest being written), ".kept" (a rest kept).
  std::string Beside(const std::string& suffix) const;
};

// A file that receives entries, from the sources named, in that order.
struct Output {
  std::string path;
  std::vector<std::string> sources;
  std::string before = {};  // what it holds before the run; absent if empty
};

// Mail queued in a station for one program.
struct Plan {
  Program program = Program::kBbspost;
  std::map<std::string, std::string> files;  // any other files
  std::vector<Source> sources;
  std::vector<Output> outputs;
  int status = 0;   // of a run without faults
  std::string err;  // what it says
  // The lines of err about messages set aside: only the run that settles
  // an input after setting them aside says them.
  std::string told = {};

  // What a run says that finds the messages set aside already.
  std::string ErrAfterAside() const;

  // Writes the files of the plan into s.
  void Lay(const Station& s) const;
  // The bytes of each output as they stand in s.
  std::vector<std::string> Outputs(const Station& s) const;
};

// The hidden files in the directories of the plan's inputs, sorted.
std::vector<std::string> HiddenFiles(const Station& s, const Plan& plan);

// What a run of the plan on a clean station wrote, entry by entry.
struct Reference {
  explicit Reference(const Plan& plan);

  mail_check::Ledger ledger;
  std::vector<std::string> bytes;  // of each output
  // The offsets in an output at which an entry begins or ends, of every
  // output.
  std::vector<std::uint64_t> boundaries;
};

#endif  // STATION_H_
