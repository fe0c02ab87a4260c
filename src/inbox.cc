#include "inbox.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "ascii.h"
#include "disk.h"
#include "dos_path.h"
#include "durable.h"
#include "progress.h"
#include "report.h"
#include "rest_file.h"

namespace dos {

namespace {

constexpr int kMailLeft = 3;  // exit status: mail stays unconverted

struct Names {
  std::string input, work, record, record_tmp, handed, temp, kept;
};

// The hidden files beside the input. Their names are made from its DOS
// name in lower case, so that every spelling of it finds them without a
// look through the directory. Empty when the name can name no file.
std::optional<Names> NamesOf(std::string_view name) {
  std::size_t cut = name.find_last_of("\\/");
  std::size_t drive = name.size() >= 2 && name[1] == ':' ? 2 : 0;
  std::string_view dir_part =
      name.substr(0, cut == std::string_view::npos ? drive : cut + 1);
  std::string_view last =
      name.substr(cut == std::string_view::npos ? drive : cut + 1);
  std::optional<std::string> dir = ResolvePath(dir_part);
  if (!dir || last.find('\0') != std::string_view::npos) return std::nullopt;
  std::string base;
  for (char c : last) base += LowerAscii(c);
  auto beside = [&](std::string_view suffix) {
    return *dir + "/." + base + std::string(suffix);
  };
  Names n;
  n.work = beside(".work");
  n.record = beside(".record");
  n.record_tmp = beside(".record.new");
  n.handed = beside(".handed");
  n.temp = beside(".rest");
  n.kept = beside(".kept");
  return n;
}

bool Exists(const std::string& path) {
  FileStat st;
  return TheDisk().LStat(path, st) == 0;
}

class Run {
 public:
  Run(Job& job, Names names) : job_(job), n_(std::move(names)) {}

  Drained Drain();

 private:
  enum class Claim { kNone, kClaimed, kFailed };

  void Tell(std::string_view what) const {
    Say(Complaint(job_.program, job_.name, what));
  }
  std::string Again() const {
    return "; its mail is " + job_.what + " again from the start and may " +
           "stand twice";
  }
  std::optional<Progress> LookAtRecord();
  void Later(Progress& p, const FileStat& work) const;
  void Forget() const;
  Claim Take();
  Claim Unreadable(int err) {
    Tell(Why("cannot read", err));
    unreadable_ = true;
    return Claim::kFailed;
  }
  Outcome Pass(const std::optional<Progress>& resume);
  int Settle(Delivery& out, Outcome& o);
  int GiveBack(const std::string& from, Outcome& o);
  // Says what failed and where the mail is now (none: in the output, or
  // as the line before says).
  int Failed(const std::string& what, int err,
             const std::string* in = nullptr) const {
    std::string line = Why(what, err);
    if (in)
      line += "; the mail stays in " + BaseName(*in) + " for the next run";
    Tell(line);
    return kMailLeft;
  }

  Job& job_;
  const Names n_;
  bool input_taken_ = false;
  bool unreadable_ = false;
  bool unusable_ = false;  // a record stands that cannot be made durable
};

// The record of an interrupted conversion of the work file, when it can be
// trusted; one left by a conversion that was settled goes.
std::optional<Progress> Run::LookAtRecord() {
  Progress p;
  int err = ReadProgress(n_.record, p);
  if (err == ENOENT) {
    if (Exists(n_.handed)) TheDisk().Unlink(n_.handed);
    return std::nullopt;
  }
  FileStat work;
  if (TheDisk().LStat(n_.work, work) != 0) {
    // Its work file is gone, so its mail stands in the output. The removal
    // must be on disk before a new claim could take the same inode.
    if (Exists(n_.handed)) TheDisk().Unlink(n_.handed);
    if (TheDisk().Unlink(n_.record) == 0) SyncParentDir(n_.record);
    return std::nullopt;
  }
  std::string record = "progress record " + BaseName(n_.record);
  if (job_.interrupted_only) {
    // Only one that can be trusted is of use here; the others are told
    // of when the input's turn comes.
    if (err != 0 || p.input != work.id || p.from > work.size ||
        p.key != job_.out.progress.key) {
      return std::nullopt;
    }
  }
  if (err != 0) {
    Tell(Why(record + " cannot be used", err) + Again());
  } else if (p.input != work.id || p.from > work.size) {
    Tell(record + " is not of " + BaseName(n_.work) + Again());
  } else if (p.key != job_.out.progress.key) {
    Tell(record + " is of another conversion" + Again());
  } else if (int err = SyncFile(n_.record)) {
    // A record the crashed run had not flushed yet could still vanish,
    // and take with it what is written on its word now.
    Tell(Why("cannot flush " + record, err));
    unusable_ = true;
  } else {
    Later(p, work);
    return p;
  }
  return std::nullopt;
}

// The note of batches handed over since the record, when there is one of
// this conversion: it was written after the record, as it goes further.
void Run::Later(Progress& p, const FileStat& work) const {
  Progress n;
  if (ReadProgress(n_.handed, n) == 0 && n.input == p.input && n.key == p.key &&
      n.from > p.from && n.from <= work.size) {
    p = n;
  }
}

// Removes the record, and the note first: a note is of use only beside
// its record.
void Run::Forget() const {
  if (Exists(n_.handed)) TheDisk().Unlink(n_.handed);
  TheDisk().Unlink(n_.record);
}

// Makes the next file to convert the work file: the one an interrupted run
// left, else a kept rest, else the input (once per run).
Run::Claim Run::Take() {
  if (Exists(n_.work)) {
    // A kept rest beside a work file was cut from it by a run that was
    // interrupted before it let go of the work file; it is made again.
    if (Exists(n_.kept)) TheDisk().Unlink(n_.kept);
    return Claim::kClaimed;
  }
  if (Exists(n_.kept)) {
    if (TheDisk().Rename(n_.kept, n_.work) != 0) {
      Tell(Why("cannot take " + BaseName(n_.kept), errno));
      return Claim::kFailed;
    }
    return Claim::kClaimed;
  }
  if (input_taken_) return Claim::kNone;
  int fd = TheDisk().Open(n_.input, O_RDONLY, 0);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Claim::kNone;
    return Unreadable(errno);
  }
  FileStat st;
  int err = TheDisk().Stat(fd, st) != 0 ? errno : st.directory ? EISDIR : 0;
  if (err != 0) {
    TheDisk().Close(fd);
    return Unreadable(err);
  } else if (TheDisk().Rename(n_.input, n_.work) != 0) {
    err = errno;
    Tell(Why("cannot take the file", err));
  } else {
    // A writer that opened the input before the rename finishes first.
    TheDisk().AwaitWriters(fd);
    input_taken_ = true;
  }
  TheDisk().Close(fd);
  return err == 0 ? Claim::kClaimed : Claim::kFailed;
}

Outcome Run::Pass(const std::optional<Progress>& resume) {
  FileStat work;
  TextReader in;
  std::uint64_t from = resume ? resume->from : 0;
  int err =
      TheDisk().LStat(n_.work, work) != 0 ? errno : in.Open(n_.work, from);
  if (err != 0) {
    // Nothing to settle: it stays as it is.
    Outcome o;
    o.stopped = true;
    o.status = kMailLeft;
    Tell(Why("cannot read " + BaseName(n_.work), err));
    return o;
  }
  DeliverySetup setup = job_.out;
  setup.record = n_.record;
  setup.record_tmp = n_.record_tmp;
  setup.handed = n_.handed;
  setup.progress.input = work.id;
  setup.progress.from = from;
  Delivery out(setup);
  std::string why;
  // An output taken up since needs no word: nothing is written twice.
  if (resume && !out.Resume(*resume, why) && !why.empty()) {
    Tell(why + Again());
  }
  Outcome o = job_.convert(in, out);
  if (!out.doubt().empty()) Tell(out.doubt() + Again());
  if (!o.stopped && in.Grown()) {
    // Mail came in behind what was read: it waits for the next run.
    o.stopped = true;
    o.rest = in.offset();
  }
  o.status = Settle(out, o);
  return o;
}

// Leaves the work file as the outcome says: gone when its mail stands in
// the output, else its rest back under the input's name. The output is on
// disk first, so no converted message is lost in a crash; each step is on
// disk before the next, so a crash at any point leaves a state that the
// next run finishes exactly.
int Run::Settle(Delivery& out, Outcome& o) {
  if (out.recorded()) {
    if (int err = out.Sync()) {
      return Failed("cannot flush the output", err, &n_.work);
    }
  }
  if (!o.stopped) {
    if (TheDisk().Unlink(n_.work) != 0 && errno != ENOENT) {
      return Failed("cannot delete the converted file", errno, &n_.work);
    }
    // Its mail stands in the output; only the removal may not hold.
    if (int err = SyncParentDir(n_.work)) {
      return Failed("cannot flush the directory", err);
    }
    Forget();
    return o.status;
  }
  std::string from = n_.work;
  if (o.rest > 0) {
    int err = CopyRest(n_.work, o.rest, n_.temp, n_.kept);
    if (err == 0) err = SyncParentDir(n_.work);
    if (err != 0) {
      return Failed("cannot keep the un" + job_.what + " rest", err, &n_.work);
    }
    if (TheDisk().Unlink(n_.work) != 0) {
      return Failed("cannot delete the converted file", errno, &n_.work);
    }
    if ((err = SyncParentDir(n_.work))) {
      return Failed("cannot flush the directory", err, &n_.kept);
    }
    from = n_.kept;
  }
  // Nothing of from stands in the output now.
  Forget();
  return GiveBack(from, o);
}

// Puts the unconverted mail in from back under the input's name, unless
// new mail arrived there meanwhile: then it is kept and goes first next
// time.
int Run::GiveBack(const std::string& from, Outcome& o) {
  std::string where = "the file";
  std::optional<std::string> input = ResolvePath(job_.name);
  bool taken = !input || Exists(*input);
  if (!taken && TheDisk().RenameNoReplace(from, *input) != 0) {
    if (errno != EEXIST) {
      return Failed("cannot put the rest back", errno, &from);
    }
    taken = true;
  }
  if (taken) {
    if (from != n_.kept && TheDisk().Rename(from, n_.kept) != 0) {
      return Failed("cannot keep the un" + job_.what + " rest", errno, &from);
    }
    where = BaseName(n_.kept) + ", as new mail came in meanwhile; the next " +
            "run takes it first";
  }
  if (int err = SyncParentDir(from)) {
    return Failed("cannot flush the directory", err,
                  taken ? &n_.kept : &*input);
  }
  std::string kept = "; un" + job_.what + " mail kept in " + where;
  if (!o.reason.empty()) {
    Tell(o.reason + (job_.tell_rest || taken ? kept : ""));
  } else if (taken) {
    Tell(kept.substr(2));
  }
  o.reason.clear();
  return o.status;
}

Drained Run::Drain() {
  // Left by an interrupted rest copy or record write: never of use.
  TheDisk().Unlink(n_.temp);
  TheDisk().Unlink(n_.record_tmp);
  std::optional<Progress> resume = LookAtRecord();
  Drained d;
  if (unusable_) {
    d.found = d.unfinished = true;
    d.status = kMailLeft;
    return d;
  }
  if (job_.interrupted_only && !resume) return d;
  for (;;) {
    Claim c = Take();
    if (c == Claim::kNone) break;
    d.found = true;
    if (c == Claim::kFailed) {
      d.status = unreadable_ ? job_.unreadable_status : kMailLeft;
      break;
    }
    Outcome o = Pass(resume);
    resume.reset();
    if (!o.reason.empty()) Tell(o.reason);
    if (!o.line.empty()) Say(o.line);
    d.status = o.status;
    d.unfinished = Exists(n_.work) && Exists(n_.record);
    if (o.stopped || job_.interrupted_only) break;
  }
  return d;
}

}  // namespace

Drained Drain(Job& job) {
  std::optional<Names> names = NamesOf(job.name);
  if (!names) return {};  // a name with a NUL names no file
  if (!job.interrupted_only) {
    // Only the input itself is looked up without regard to case.
    names->input = ResolvePath(job.name).value_or("");
  }
  Run run(job, std::move(*names));
  return run.Drain();
}

}  // namespace dos
