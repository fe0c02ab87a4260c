#include "inbox.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string_view>

#include "ascii.h"
#include "at_rest.h"
#include "base_name.h"
#include "bbs_lock.h"
#include "beside.h"
#include "disk.h"
#include "dos_path.h"
#include "durable.h"
#include "progress.h"
#include "rest_file.h"
#include "run_lock.h"
#include "set_aside.h"
#include "stderr_line.h"

namespace dos {

namespace {

using Names = Beside;

bool Exists(const std::string& path) {
  FileStat st;
  return TheDisk().LStat(path, st) == 0;
}

// Removes the file of the turn at path when it stands and no run holds it,
// as a run that takes and gives it back removes it.
void ClearTurn(const std::string& path) {
  if (path.empty() || !Exists(path)) return;
  RunLock free;
  free.Take(path, std::chrono::milliseconds{0});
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
  std::optional<std::string> NextInput() const;
  Claim Take();
  Claim WriterDone(const std::string& input, const FileStat& st);
  std::string WriterTurn() const;
  std::optional<int> Turn(bool resumed);
  Claim Unreadable(int err) {
    Tell(Why("cannot read", err));
    // What stands at the name is no file to read: the mail waits.
    unreadable_ = !Refused(err);
    return Claim::kFailed;
  }
  Outcome Pass(const std::optional<Progress>& resume);
  Outcome Convert(TextReader& in, std::optional<Delivery>& out,
                  const Progress& at, const Progress* resume);
  DeliverySetup Setup(const Progress& at) const;
  std::string AsidePath() const;
  void ClearAsideTurn() const;
  int Settle(Delivery& out, Outcome& o, const TextReader* in);
  bool WorkAtRest() const;
  int StayInPlace(Outcome& o);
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
  RunLock hold_;            // of the input, for the whole drain
  RunLock turn_;            // on the output, once there is mail for it
  RunLock writer_turn_;     // on the input, while it is claimed
  bool turn_busy_ = false;  // another run held it for the whole wait
  std::vector<std::string> claimed_;  // the inputs claimed in this run
  // The name the work file had as the input, when this run claimed it: its
  // rest is given back under that name.
  std::string had_;
  bool unreadable_ = false;
  bool unusable_ = false;  // a record stands that cannot be made durable
  // The work file stays for the next run to go on with, and nothing is to
  // be compared there.
  bool in_place_ = false;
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
  // What it tells of the messages set aside must read back, too.
  if (err == 0 && !p.told.empty() && !AsideTally::Decode(p.told)) {
    err = EBADMSG;
  }
  bool fits = p.from <= work.size;
  // The key tells only how the entries to compare were made.
  bool ours = !p.wrote() || p.key == job_.out.progress.key;
  if (job_.interrupted_only) {
    // Only one that can be trusted is of use here; the others are told
    // of when the input's turn comes.
    if (err != 0 || p.input != work.id || !fits || !ours) {
      return std::nullopt;
    }
  }
  if (err != 0) {
    Tell(Why(record + " cannot be used", err) + Again());
  } else if (p.input != work.id || !fits) {
    Tell(record + " is not of " + BaseName(n_.work) + Again());
  } else if (!ours) {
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
    // A note made before the record named the set-aside file: every
    // message set aside under the record lies behind the note's from.
    if (n.aside == FileId()) {
      n.aside = p.aside;
      n.aside_length = p.aside_length;
    }
    p = n;
  }
}

// Removes the record, and the note first: a note is of use only beside
// its record.
void Run::Forget() const {
  if (Exists(n_.handed)) TheDisk().Unlink(n_.handed);
  TheDisk().Unlink(n_.record);
}

// The next input to claim: a file the input's name matches without
// regard to case, in any spelling, each once per run, so that the run
// ends while the mail software writes on.
std::optional<std::string> Run::NextInput() const {
  if (job_.interrupted_only) return std::nullopt;
  for (std::string& path : ResolveAll(job_.name)) {
    if (std::find(claimed_.begin(), claimed_.end(), path) == claimed_.end()) {
      return path;
    }
  }
  return std::nullopt;
}

// Makes the next file to convert the work file: the one an interrupted run
// left, else a kept rest, else an input.
Run::Claim Run::Take() {
  had_.clear();
  if (Exists(n_.work)) {
    // A kept rest beside a work file was cut from it by a run that was
    // interrupted before it let go of the work file; it is made again.
    if (int err = RemoveOurs(n_.kept)) {
      Tell(Why("cannot remove " + BaseName(n_.kept), err));
      return Claim::kFailed;
    }
    return Claim::kClaimed;
  }
  if (Exists(n_.kept)) {
    // Only a file that a run of ours can have kept becomes the work file.
    int err = CheckFile(n_.kept);
    if (err == 0 && TheDisk().Rename(n_.kept, n_.work) != 0) err = errno;
    if (err != 0) {
      Tell(Why("cannot take " + BaseName(n_.kept), err));
      return Claim::kFailed;
    }
    return Claim::kClaimed;
  }
  std::optional<std::string> input = NextInput();
  if (!input) return Claim::kNone;
  claimed_.push_back(*input);
  int fd = OpenSafe(*input, O_RDONLY);
  if (fd < 0) {
    // Gone meanwhile: another spelling may still be there.
    if (errno == ENOENT || errno == ENOTDIR) return Take();
    return Unreadable(errno);
  }
  FileStat st;
  int err = TheDisk().Stat(fd, st) != 0 ? errno : st.directory ? EISDIR : 0;
  if (err != 0) {
    TheDisk().Close(fd);
    return Unreadable(err);
  }
  if (Claim c = WriterDone(*input, st); c != Claim::kClaimed) {
    TheDisk().Close(fd);
    return c;
  }
  if (TheDisk().Rename(*input, n_.work) != 0) {
    err = errno;
    // Gone meanwhile: a delivery agent hides the file while it appends.
    if (err == ENOENT) {
      TheDisk().Close(fd);
      writer_turn_.Release();
      return Take();
    }
    Tell(Why("cannot take the file", err));
  } else {
    // A writer that opened the input before the rename finishes first.
    TheDisk().AwaitWriters(fd, kWriterWait);
    had_ = *input;
  }
  TheDisk().Close(fd);
  // Claimed: the writer's next conversion goes into a new input.
  writer_turn_.Release();
  return err == 0 ? Claim::kClaimed : Claim::kFailed;
}

// Whether the input at path, of st, may be claimed from its writer:
// kClaimed in the writer's turn on it, when no conversion of the writer's
// that was cut short stands unfinished in it. The turn is held until the
// claim is done, so that no conversion begins meanwhile.
Run::Claim Run::WriterDone(const std::string& path, const FileStat& st) {
  if (job_.writer.empty()) return Claim::kClaimed;
  std::optional<Beside> w = BesideOf(job_.writer);
  if (!w) return Claim::kClaimed;
  if (int err = writer_turn_.Take(TurnName(path), TheLockPolicy().wait)) {
    std::string refusal = writer_turn_.Refusal(err);
    Tell((refusal.empty() ? Why("cannot take the turn on it", err)
                          : "waits for the turn on it: " + refusal) +
         (job_.tell_rest ? "; " + job_.undone + " mail kept in the file" : ""));
    return Claim::kFailed;
  }
  // Its record names this very file, and its work file stands: the run
  // that goes on with it compares what it wrote here.
  Progress p;
  if (ReadProgress(w->record, p) == 0 && p.wrote() && !p.no_output &&
      p.output == st.id && Exists(w->work)) {
    writer_turn_.Release();
    Tell("waits for the unfinished conversion of " + job_.writer + " into it" +
         (job_.tell_rest ? "; " + job_.undone + " mail kept in the file" : ""));
    return Claim::kFailed;
  }
  return Claim::kClaimed;
}

// The file of the writer's turn on the input, in any spelling of its name.
std::string Run::WriterTurn() const {
  if (job_.writer.empty()) return {};
  std::optional<std::string> input = ResolvePath(job_.name);
  return input ? TurnName(*input) : std::string();
}

// Waits for the turn on the output, before mail is claimed: none when
// the run may go on, else the exit status. A run killed in its turn may
// have left a conversion unfinished in the output, which must be finished
// before other entries go in: new mail (the input or a kept rest) then
// waits for the next run.
std::optional<int> Run::Turn(bool resumed) {
  if (job_.turn.empty() || turn_.held()) return std::nullopt;
  const std::string* at = Exists(n_.work)   ? &n_.work
                          : Exists(n_.kept) ? &n_.kept
                                            : nullptr;
  if (!at && !NextInput()) return std::nullopt;
  // Where no lock file can be made, the output cannot be written either.
  // A run that holds the turn past the wait (stopped, or hung) holds up
  // this input for this run only.
  if (int err = turn_.Take(job_.turn, TheLockPolicy().wait)) {
    turn_busy_ = err == EWOULDBLOCK;
    std::string refusal = turn_.Refusal(err);
    std::string what = !refusal.empty()
                           ? job_.output_name + ": " + refusal
                           : Why("cannot write " + job_.output_name, err);
    if (at) {
      what += "; the mail stays in " + BaseName(*at) + " for the next run";
    } else if (job_.tell_rest) {
      what += "; " + job_.undone + " mail kept in the file";
    }
    Tell(what);
    return kMailLeft;
  }
  // The killed holder may have been at work on this very input: its
  // claim, or its conversion, is gone on with here.
  if (!turn_.inherited() || resumed || at == &n_.work) return std::nullopt;
  Tell("waits for an unfinished conversion into " + job_.output_name);
  return kMailLeft;
}

// The record of a delivery from the work file, beginning as at says.
DeliverySetup Run::Setup(const Progress& at) const {
  DeliverySetup setup = job_.out;
  setup.record = n_.record;
  setup.record_tmp = n_.record_tmp;
  setup.handed = n_.handed;
  setup.progress.input = at.input;
  setup.progress.from = at.from;
  setup.progress.told = at.told;
  setup.progress.status = at.status;
  setup.work = n_.work;
  // An input named as its own set-aside file has none.
  if (!EqualsNoCase(AsideName(job_.name), job_.name)) setup.aside = AsidePath();
  return setup;
}

// The set-aside file, found without regard to case as the input is.
std::string Run::AsidePath() const {
  std::string name = AsideName(job_.name);
  return ResolvePath(name).value_or(name);
}

// The work file in one pass: converted, with the messages that cannot be
// set aside on the way (see Delivery::SetAside), and settled.
Outcome Run::Pass(const std::optional<Progress>& resume) {
  FileStat work;
  int err = TheDisk().LStat(n_.work, work) != 0 ? errno : 0;
  Progress at = resume.value_or(Progress());  // where the pass begins
  at.input = work.id;
  std::optional<Delivery> out;
  TextReader in;
  if (err == 0) err = in.Open(n_.work, at.from);
  if (err != 0) {
    // Nothing to settle: it stays as it is, with its record.
    Outcome left;
    left.stopped = true;
    left.status = kMailLeft;
    Tell(Why("cannot read " + BaseName(n_.work), err));
    return left;
  }
  Outcome o = Convert(in, out, at, resume ? &*resume : nullptr);
  // The lines about what was set aside; after a crash, the run that
  // settles the work file says them again.
  const AsideTally& tally = out->tally();
  if (!tally.empty()) {
    Say(tally.Lines(job_.program, job_.name, BaseName(AsidePath())));
  }
  int status = Settle(*out, o, &in);
  o.status = status != 0 ? status : tally.status();
  return o;
}

Outcome Run::Convert(TextReader& in, std::optional<Delivery>& out,
                     const Progress& at, const Progress* resume) {
  out.emplace(Setup(at));
  std::string why;
  // An output taken up since needs no word: nothing is written twice.
  if (resume && !out->Resume(*resume, why) && !why.empty()) {
    Tell(why + Again());
  }
  Outcome o = job_.convert(in, *out);
  if (!out->doubt().empty()) Tell(out->doubt() + Again());
  if (!out->aside_doubt().empty()) {
    Tell(out->aside_doubt() +
         "; the messages set aside are set aside again and may stand twice");
  }
  return o;
}

// Leaves the work file as the outcome says: gone when its mail stands in
// the output, else its rest back under the input's name, or, while its
// writer may still add to it, the work file itself with a record of where
// to go on. The output is on disk first, so no converted message is lost
// in a crash; each step is on disk before the next, so a crash at any
// point leaves a state that the next run finishes exactly.
int Run::Settle(Delivery& out, Outcome& o, const TextReader* in) {
  if (out.recorded()) {
    if (int err = out.Sync()) {
      o.stopped = true;  // its mail stays in the work file, for the next run
      return Failed("cannot flush the output", err, &n_.work);
    }
  }
  // The last looks, as late as can be: a writer that still holds the file
  // open would write its next message into a deleted file; mail that came
  // in behind what was read may be being written still.
  if (!o.stopped && in && (!WorkAtRest() || in->Grown())) {
    o.stopped = o.held_back = true;
    o.rest = in->offset();
  }
  if (!o.stopped) {
    if (TheDisk().Unlink(n_.work) != 0 && errno != ENOENT) {
      o.stopped = true;
      return Failed("cannot delete the converted file", errno, &n_.work);
    }
    // Its mail stands in the output; only the removal may not hold.
    if (int err = SyncParentDir(n_.work)) {
      return Failed("cannot flush the directory", err);
    }
    Forget();
    return o.status;
  }
  // Only a copy of the rest would leave behind what a writer adds to it.
  if (o.rest > 0 && (o.held_back || job_.stay_in_place || !WorkAtRest())) {
    return StayInPlace(o);
  }
  std::string from = n_.work;
  if (o.rest > 0) {
    int err = CopyRest(n_.work, o.rest, n_.temp, n_.kept);
    if (err == 0) err = SyncParentDir(n_.work);
    if (err != 0) {
      return Failed("cannot keep the " + job_.undone + " rest", err, &n_.work);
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

bool Run::WorkAtRest() const {
  int fd = OpenSafe(n_.work, O_RDONLY);
  if (fd < 0) return true;  // as good as: nothing more comes into it
  // The wait for a writer came at the claim and at a last message.
  bool rest = AtRest(fd, std::chrono::milliseconds(0));
  TheDisk().Close(fd);
  return rest;
}

// Leaves the work file in place for the next run, which goes on with it
// from the rest: a writer that still holds it open adds to this very
// file, and what it adds behind a copy of the rest would be lost. The
// record says where to go on, and that nothing is to be compared there.
int Run::StayInPlace(Outcome& o) {
  FileStat work;
  if (TheDisk().LStat(n_.work, work) != 0) {
    return Failed("cannot read " + BaseName(n_.work), errno, &n_.work);
  }
  Progress p;
  p.input = work.id;
  p.from = o.rest;
  p.key = job_.out.progress.key;
  p.held = true;
  // What the batches handed over is of no use beside a record that
  // compares nothing.
  if (Exists(n_.handed)) TheDisk().Unlink(n_.handed);
  // A run that finds the tail unfinished again need not write it again.
  Progress now;
  if (ReadProgress(n_.record, now) != 0 || now != p) {
    if (int err = WriteProgress(n_.record, n_.record_tmp, p)) {
      return Failed("cannot write progress record " + BaseName(n_.record), err,
                    &n_.work);
    }
  }
  in_place_ = true;
  if (!o.held_back) {
    std::string kept =
        job_.undone + " mail kept in " + BaseName(n_.work) +
        (job_.stay_in_place ? "" : ", as the file is still being written") +
        "; the next run goes on with it";
    Tell(o.reason.empty() ? kept : o.reason + "; " + kept);
  }
  o.reason.clear();
  return o.status;
}

// Puts the unconverted mail in from back under the name it had (the
// input's name as found, when it is not this run's claim), unless new mail
// arrived under that name, in any spelling, meanwhile: then it is kept and
// goes first next time.
int Run::GiveBack(const std::string& from, Outcome& o) {
  std::string where = "the file";
  std::optional<std::string> input =
      had_.empty() ? ResolvePath(job_.name) : had_;
  bool taken = !input || Exists(*input) || !ResolveAll(job_.name).empty();
  if (!taken && TheDisk().RenameNoReplace(from, *input) != 0) {
    if (errno != EEXIST) {
      return Failed("cannot put the rest back", errno, &from);
    }
    taken = true;
  }
  if (taken) {
    if (from != n_.kept && TheDisk().Rename(from, n_.kept) != 0) {
      return Failed("cannot keep the " + job_.undone + " rest", errno, &from);
    }
    where = BaseName(n_.kept) + ", as new mail came in meanwhile; the next " +
            "run takes it first";
  }
  if (int err = SyncParentDir(from)) {
    return Failed("cannot flush the directory", err,
                  taken ? &n_.kept : &*input);
  }
  std::string kept = "; " + job_.undone + " mail kept in " + where;
  if (o.held_back) {
    // Mail still being written is not mail yet: that goes without a word.
  } else if (!o.reason.empty()) {
    Tell(o.reason + (job_.tell_rest || taken ? kept : ""));
  } else if (taken) {
    Tell(kept.substr(2));
  }
  o.reason.clear();
  return o.status;
}

Drained Run::Drain() {
  Drained d;
  // A run at work on the input does the job; nothing beside it is ours
  // to touch meanwhile.
  if (int err = hold_.Take(n_.lock, std::chrono::milliseconds{0})) {
    // A directory that is not there holds no mail.
    if (err == ENOENT || err == ENOTDIR) return d;
    d.found = true;
    if (err == EWOULDBLOCK) {
      d.busy = true;
    } else {
      Tell(Why("cannot lock " + BaseName(n_.lock), err));
      d.stopped = d.unfinished = true;
      d.status = kMailLeft;
    }
    return d;
  }
  // Left by an interrupted rest copy or record write: never of use.
  for (const std::string* temp : {&n_.temp, &n_.record_tmp}) {
    if (int err = RemoveOurs(*temp)) {
      Tell(Why("cannot remove " + BaseName(*temp), err));
      d.found = d.stopped = true;
      d.status = kMailLeft;
      return d;
    }
  }
  std::optional<Progress> resume = LookAtRecord();
  if (unusable_) {
    d.found = d.unfinished = d.stopped = true;
    d.status = kMailLeft;
    return d;
  }
  if (job_.interrupted_only && !resume) return d;
  for (;;) {
    if (std::optional<int> waits = Turn(resume.has_value())) {
      d.found = d.stopped = true;
      d.status = *waits;
      d.turn_busy = turn_busy_;
      d.unfinished = Exists(n_.work) && Exists(n_.record);
      break;
    }
    Claim c = Take();
    if (c == Claim::kNone) break;
    d.found = true;
    if (c == Claim::kFailed) {
      d.stopped = true;
      d.status = unreadable_ ? job_.unreadable_status : kMailLeft;
      break;
    }
    Outcome o = Pass(resume);
    resume.reset();
    if (!o.reason.empty()) Tell(o.reason);
    if (!o.line.empty()) Say(o.line);
    // A file whose messages were set aside keeps its status through the
    // passes over the files behind it, one held back too.
    if (o.status != 0) d.status = o.status;
    d.stopped = o.stopped;
    d.unfinished = Exists(n_.work) && Exists(n_.record) && !in_place_;
    if (o.stopped || job_.interrupted_only) break;
  }
  // A turn's file that no run holds was left by a killed one: it goes, so
  // that none stands when all is done.
  ClearAsideTurn();
  if (!turn_.held()) ClearTurn(job_.turn);
  ClearTurn(WriterTurn());
  return d;
}

// A turn on the set-aside file that a killed run left, when no run holds
// it: its file goes, as a run that takes and gives it back removes it.
void Run::ClearAsideTurn() const {
  if (EqualsNoCase(AsideName(job_.name), job_.name)) return;
  std::string turn = TurnName(AsidePath());
  // Beside a killed run's unfinished message it stays, for the conversion
  // that sees to that message.
  if (!Exists(turn) || !EndsWhole(AsidePath())) return;
  ClearTurn(turn);
}

}  // namespace

Drained Drain(Job& job) {
  job.out.progress.key = RecordKey(job.out.progress.key);
  std::optional<Names> names = BesideOf(job.name);
  if (!names) return {};  // a name with a NUL names no file
  Run run(job, std::move(*names));
  return run.Drain();
}

}  // namespace dos
