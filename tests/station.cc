/*
 * Builds a throwaway directory tree, queues known mail in it, runs one of the two programs there
 * and reads back what the run left. A Plan is laid into a Station before the run; afterwards its
 * outputs, hidden files or a whole Snapshot can be compared. Reference does this once without
 * faults and turns the result into a ledger and entry boundaries. User and lease settings live in
 * the Station, so they must be made before the runs they are to affect.
 */
#include "station.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>

#include "ascii.h"

Station::Station() {
  dir_.MakeDir("bbs");
  dir_.MakeDir("drive/pktspool");
}

RunResult Station::Run(Program program, const Limits& limits,
                       std::optional<std::chrono::microseconds> kill_after,
                       const std::string& cwd,
                       const std::function<bool()>& kill_when) const {
  const bool bbspost = program == Program::kBbspost;
  // Without leases even a plain Run goes through the rig, which is the one given --no-lease.
  const char* path = no_lease_ ? (bbspost ? BBSPOST_RIG_PATH : REBOUND_RIG_PATH)
                               : (bbspost ? BBSPOST_PATH : REBOUND_PATH);
  std::vector<std::string> args;
  if (no_lease_) args.push_back("--no-lease");
  return RunProgram(path, dir_.Path(cwd),
                    {{"DOSDRIVE", dir_.Path("drive")}, {"MYCALL", "MYSTN"}},
                    limits, args, kill_after, user_, kill_when);
}

RunResult Station::RunRig(Program program,
                          std::vector<std::string> args) const {
  if (no_lease_) args.push_back("--no-lease");
  return RunProgram(
      program == Program::kBbspost ? BBSPOST_RIG_PATH : REBOUND_RIG_PATH,
      dir_.Path("bbs"), {{"DOSDRIVE", dir_.Path("drive")}, {"MYCALL", "MYSTN"}},
      {}, args, {}, user_);
}

void Station::RefuseLeases() {
  if (!RunAsAnotherUser()) no_lease_ = true;
}

bool Station::RunAsAnotherUser() {
  constexpr unsigned kNobody = 65534;
  if (::geteuid() != 0) return false;
  // The station's root stays with the tests' user, so the other user needs the search permission
  // of 0755 to get to the directories below.
  if (::chmod(dir_.path().c_str(), 0755) != 0) return false;
  for (const char* d : {"bbs", "drive", "drive/pktspool"}) {
    if (::chown(dir_.Path(d).c_str(), kNobody, kNobody) != 0) return false;
  }
  // Its way there may still be barred, as by a $TMPDIR of root's own.
  if (RunProgram("/bin/true", dir_.Path("bbs"), {}, {}, {}, {}, kNobody)
          .status != 0) {
    return false;
  }
  // Set only once the trial run has worked; after a failure at any step, runs keep the tests' own
  // user.
  user_ = kNobody;
  return true;
}

void SetBack(const Station& s, const std::string& rel) {
  // Leaves the access time alone and moves the modification time 60 s back.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ::utimensat(AT_FDCWD, s.dir().Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

Snapshot Take(const Station& s) {
  namespace fs = std::filesystem;
  Snapshot snap;
  for (const auto& e : fs::recursive_directory_iterator(s.dir().path())) {
    std::string rel = fs::relative(e.path(), s.dir().path()).string();
    // The link test comes first because is_regular_file follows links and would throw on a symlink
    // loop.
    if (e.is_symlink() || !e.is_regular_file()) {
      snap[rel] = {"", static_cast<unsigned>(e.symlink_status().type()), {}};
      continue;
    }
    snap[rel] = {s.dir().Read(rel).value(),
                 static_cast<unsigned>(e.status().permissions()),
                 e.last_write_time()};
  }
  return snap;
}

std::string Source::Bytes() const { return Left(0, 0); }

// Asides must be sorted by at, since next only moves forward. With messages m0, m1 and asides x at
// 0, y at 1, Left(1, 0) gives x y m1 and the rest, while Left(1, 1) gives y m1 and the rest.
std::string Source::Left(std::size_t done, std::size_t asides_done) const {
  std::string left;
  std::size_t next = asides_done;
  auto asides_before = [&](std::size_t i) {
    for (; next < asides.size() && asides[next].at <= i; ++next) {
      left += asides[next].bytes;
    }
  };
  for (std::size_t i = done; i < messages.size(); ++i) {
    asides_before(i);
    left += messages[i];
  }
  // Asides with at equal to messages.size() stand behind the last message.
  asides_before(messages.size());
  return left + rest;
}

std::string Plan::ErrAfterAside() const {
  std::string left = err;
  if (std::size_t at = left.find(told);
      !told.empty() && at != std::string::npos) {
    left.erase(at, told.size());
  }
  return left;
}

std::string Lower(std::string_view name) {
  std::string lower;
  for (char c : name) lower += LowerAscii(c);
  return lower;
}

std::string Source::Beside(const std::string& suffix) const {
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. "bbs/A.OUT" with ".work"
  // gives "bbs/.a.out.work".
  std::size_t slash = path.rfind('/') + 1;
  return path.substr(0, slash) + "." + Lower(path.substr(slash)) + suffix;
}

void Plan::Lay(const Station& s) const {
  for (const auto& [path, bytes] : files) s.dir().Write(path, bytes);
  for (const Source& source : sources)
    s.dir().Write(source.path, source.Bytes());
  for (const Output& output : outputs) {
    if (!output.before.empty()) s.dir().Write(output.path, output.before);
  }
}

std::vector<std::string> Plan::Outputs(const Station& s) const {
  std::vector<std::string> bytes;
  for (const Output& output : outputs) {
    // A missing output counts as empty, which keeps the indices in step with outputs.
    bytes.push_back(s.dir().Read(output.path).value_or(""));
  }
  return bytes;
}

std::vector<std::string> HiddenFiles(const Station& s, const Plan& plan) {
  std::set<std::string> dirs;
  for (const Source& source : plan.sources) {
    dirs.insert(source.path.substr(0, source.path.rfind('/')));
  }
  std::vector<std::string> hidden;
  for (const std::string& dir : dirs) {
    for (const std::string& name : s.dir().List(dir)) {
      if (name.starts_with(".")) hidden.push_back(dir + "/" + name);
    }
  }
  return hidden;
}

Reference::Reference(const Plan& plan) {
  Station s;
  plan.Lay(s);
  RunResult r = s.Run(plan.program);
  if (r.status != plan.status || r.err != plan.err) {
    throw std::runtime_error("reference run failed: " + r.err);
  }
  bytes = plan.Outputs(s);
  std::map<std::string, std::size_t> counts;
  for (const Source& source : plan.sources) {
    counts[source.name] = source.messages.size();
    counts[source.AsideName()] = source.asides.size();
  }
  for (std::size_t o = 0; o < plan.outputs.size(); ++o) {
    const Output& output = plan.outputs[o];
    std::vector<std::string_view> entries = mail_check::Split(bytes[o]).whole;
    auto next = entries.begin();
    // What stood there before counts as a source of its own.
    std::size_t before = mail_check::Split(output.before).whole.size();
    std::vector<std::pair<std::string, std::size_t>> parts = {
        {output.path + " before", before}};
    for (const std::string& name : output.sources) {
      // Throws when an output lists a name that no source has.
      parts.emplace_back(name, counts.at(name));
    }
    std::uint64_t offset = 0;
    // Offsets start anew for each output, all in one list: entries of 40 and 50 bytes add 0, 40
    // and 90.
    boundaries.push_back(0);
    for (const auto& [name, count] : parts) {
      // Must precede the ledger call, as next + count would otherwise run past the end.
      if (static_cast<std::size_t>(entries.end() - next) < count) {
        throw std::runtime_error("reference run wrote too few entries");
      }
      ledger.Add(name, std::vector<std::string_view>(next, next + count));
      for (std::size_t i = 0; i < count; ++i, ++next) {
        offset += next->size();
        boundaries.push_back(offset);
      }
    }
    if (next != entries.end()) {
      throw std::runtime_error("reference run wrote too many entries");
    }
  }
}
