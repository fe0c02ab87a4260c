// bbsq: the station's queue report. Run where bbspost and rebound run, it
// tells what waits for them and for the BBS: per input the messages
// waiting, held back, stopped with a record, in a kept rest and set aside
// (by reason); per output the entries or replies not yet taken up, and
// the lock in front of a spool file. It changes nothing, takes no lock and
// never waits; its exit status tells a script what it found.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ascii.h"
#include "bbs_lock.h"
#include "command_line.h"
#include "control_line.h"
#include "disk.h"
#include "dos_path.h"
#include "queue_look.h"
#include "queue_report.h"
#include "spool_dir.h"
#include "spool_name.h"
#include "stderr_line.h"
#include "text_reader.h"

namespace {

struct Spool {
  std::string name, path;  // path empty: not there
};

// What "BBSPOST.DAT" names: the inputs and spool files, each once, in the
// order of its lines, and why it names none when it cannot be used.
struct Control {
  std::vector<std::string> inputs;
  std::vector<Spool> spools;
  std::string error;      // about the file, when it cannot be used
  std::string bad_names;  // lines about spool file names that name none
};

Control ReadControl(const dos::SpoolDir& dir) {
  Control c;
  dos::TextReader set;
  std::string control = dos::ResolvePath("BBSPOST.DAT").value();
  if (int err = set.Open(control)) {
    c.error = Why("cannot read", err);
    return c;
  }
  // bbspost converts nothing then.
  if (std::string why = Untrusted(set); !why.empty()) {
    c.error = why;
    return c;
  }
  std::set<std::string> seen_inputs, seen_spools;
  dos::Line str;
  while (set.Next(str)) {
    std::string buf(str.text);
    ControlFields f = SplitControlLine(buf);
    if (!f.infile) continue;
    if (seen_inputs.emplace(*f.infile).second) c.inputs.emplace_back(*f.infile);
    std::string_view spool = f.mod2 && !f.mod2->empty() ? *f.mod2 : "mail.in";
    if (!IsSpoolName(spool)) {
      c.bad_names += Complaint("bbsq", dos::Printable(*f.infile),
                               "spool file name \"" + dos::Printable(spool) +
                                   "\" is no name of a file in \\pktspool\\");
      continue;
    }
    std::string name = SpoolName(f.mod2);
    std::string path = dir.PathOf(spool);
    // Names that differ in case only are one file once it is made.
    std::string folded;
    for (char ch : path.empty() ? name : path) folded += LowerAscii(ch);
    if (spool.find('\0') == std::string_view::npos &&
        seen_spools.insert(folded).second) {
      c.spools.push_back({name, path});
    }
  }
  if (set.error() != 0) c.error = Why("cannot read", set.error());
  return c;
}

// The replies that echosend claimed from ECHO.IN and has not handed to
// the mail server yet (its work file, a kept rest), as an input's are
// told, counted among the replies: a line only when there are any.
std::string HandOffLine(dos::Tally& t, std::vector<std::string>& errors) {
  dos::InputLook look = dos::LookAtInput("ECHO.IN", dos::Split::kAnswer);
  for (const std::string& why : look.unreadable) {
    errors.push_back(Complaint("bbsq", "ECHO.IN", why));
  }
  if (look.work == dos::Work::kNone && !look.kept.there && look.at_work == 0) {
    return {};
  }
  // ECHO.IN itself is told as an output, ECHO.BAD with ECHO.OUT.
  look.input = dos::Looked();
  look.aside = dos::Looked();
  look.name = "ECHO.IN, claimed by echosend";
  std::uint64_t before = t.waiting;
  std::string line = dos::InputLine(look, t);
  t.replies += t.waiting - before;
  t.waiting = before;
  return line;
}

int Report() {
  // Opened once: the spool files are read through it, never through a
  // link planted at its name.
  dos::SpoolDir spool_dir;
  Control control = ReadControl(spool_dir);
  dos::Tally t;
  std::string out;
  std::vector<std::string> errors;
  if (!control.error.empty()) {
    errors.push_back(Complaint("bbsq", "BBSPOST.DAT", control.error));
    t.Raise(dos::kNoControl);
  }
  if (!control.bad_names.empty()) {
    errors.push_back(control.bad_names);
    t.Raise(dos::kLookAtIt);
  }
  auto input = [&](const std::string& name, dos::Split split) {
    dos::InputLook look = dos::LookAtInput(name, split);
    out += dos::InputLine(look, t);
    for (const std::string& why : look.unreadable) {
      errors.push_back(Complaint("bbsq", dos::Printable(name), why));
    }
  };
  for (const std::string& name : control.inputs) {
    input(name, dos::Split::kPost);
  }
  input("ECHO.OUT", dos::Split::kAnswer);
  std::int64_t now = dos::TheDisk().Now();
  const dos::LockPolicy& policy = dos::TheLockPolicy();
  const std::int64_t wait = std::chrono::nanoseconds(policy.wait).count();
  const std::int64_t stale = std::chrono::nanoseconds(policy.stale).count();
  auto output = [&](const std::string& name, const std::string& path,
                    const std::string& lock, bool replies) {
    dos::OutputLook look = dos::LookAtOutput(name, path, lock);
    out += dos::OutputLine(look, replies, now, wait, stale, t);
    for (const std::string& why : look.unreadable) {
      errors.push_back(Complaint("bbsq", dos::Printable(name), why));
    }
  };
  for (const Spool& s : control.spools) {
    output(s.name, s.path, dos::LockName(s.path), false);
    // A missing spool directory holds no entries.
    if (int err = spool_dir.error(); err != 0 && err != ENOENT) {
      errors.push_back(Complaint("bbsq", dos::Printable(s.name),
                                 Why("cannot read \\pktspool\\", err)));
      t.Raise(dos::kLookAtIt);
    }
  }
  output("ECHO.IN", dos::ResolvePath("ECHO.IN").value(), "", true);
  out += HandOffLine(t, errors);
  out += dos::TotalLine(t);
  std::fwrite(out.data(), 1, out.size(), stdout);
  for (const std::string& line : errors) Say(line);
  return t.status;
}

constexpr std::string_view kUsage =
    "usage: bbsq [--help | --version]\n"
    "Shows what waits in the station of the current directory for bbspost,\n"
    "rebound and the BBS; changes nothing. Other arguments are ignored.\n"
    "See bbsq(1).\n";

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status =
          cli::HelpOrVersion(argc, argv, "bbsq", kUsage, dos::kReportFailed)) {
    return *status;
  }
  try {
    return Report();
  } catch (const std::bad_alloc&) {
    std::fputs("bbsq: not enough memory\n", stderr);
    return dos::kReportFailed;
  }
}
