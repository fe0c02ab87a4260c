#include "queue_look.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base_name.h"
#include "beside.h"
#include "deliver_once.h"
#include "disk.h"
#include "dos_path.h"
#include "durable.h"
#include "progress.h"
#include "run_lock.h"
#include "set_aside.h"
#include "stderr_line.h"
#include "text_reader.h"

namespace dos {

namespace {

bool Exists(const std::string& path) {
  FileStat st;
  return TheDisk().LStat(path, st) == 0;
}

// Counts the mail of the file at path from offset; a file that is not
// there is none, one that cannot be read is told of in unreadable.
Looked Count(const std::string& path, std::uint64_t offset, Split split,
             bool reasons, std::vector<std::string>& unreadable,
             std::optional<std::uint64_t> end = std::nullopt) {
  Looked l;
  TextReader in;
  if (int err = in.Open(path, offset)) {
    if (err != ENOENT)
      unreadable.push_back(Why("cannot read " + BaseName(path), err));
    return l;
  }
  l.there = true;
  if (end) in.EndAt(*end);
  l.count = CountMessages(in, split, reasons);
  if (in.error() != 0)
    unreadable.push_back(Why("cannot read " + BaseName(path), in.error()));
  return l;
}

// Where the next run goes on with the work file, as its record tells;
// none when it converts the work file from its start.
std::optional<std::uint64_t> GoesOnFrom(const Beside& n, const FileStat& work,
                                        Work& state, std::int64_t& since) {
  Progress p;
  int err = ReadProgress(n.record, p);
  if (err == ENOENT) {
    state = Work::kNoRecord;
    return std::nullopt;
  }
  if (err != 0 || p.input != work.id || p.from > work.size) {
    state = Work::kUnusable;
    return std::nullopt;
  }
  if (p.held) {
    FileStat st;
    state = Work::kHeld;
    if (TheDisk().LStat(n.record, st) == 0) since = st.mtime_ns;
    return p.from;
  }
  // A note of batches handed over since the record goes further.
  state = Work::kStopped;
  Progress note;
  if (ReadProgress(n.handed, note) == 0 && note.input == p.input &&
      note.key == p.key && note.from > p.from && note.from <= work.size) {
    return note.from;
  }
  return p.from;
}

// What a killed delivery of the mail server's agent left hidden beside
// the input at path, as its next delivery gives it back.
void LookAtDelivery(const std::string& path, Split split, InputLook& look) {
  std::vector<LeftHidden> left;
  if (int err = LookAtHidden(path, left); err != 0 && err != ENOENT) {
    look.unreadable.push_back(Why("cannot read " + ParentDir(path), err));
  }
  for (const LeftHidden& h : left) {
    std::optional<std::uint64_t> end;
    if (h.cut) end = h.length;
    look.hidden.emplace_back(
        BaseName(h.path), Count(h.path, 0, split, false, look.unreadable, end));
  }
  FileStat held;
  if (!look.hidden.empty() && TheDisk().LStat(DeliverLockOf(path), held) == 0 &&
      held.regular) {
    look.delivering = FlockHolder(held.id);
  }
}

}  // namespace

InputLook LookAtInput(std::string_view name, Split split) {
  InputLook look;
  look.name = name;
  std::optional<Beside> n = BesideOf(name);
  std::optional<std::string> input = ResolvePath(name);
  if (!n || !input) return look;  // a name with a NUL names no file
  // Every file of the name, in any spelling, as a run takes them all.
  for (const std::string& path : ResolveAll(name)) {
    Looked one = Count(path, 0, split, false, look.unreadable);
    look.input.there = look.input.there || one.there;
    look.input.count.messages += one.count.messages;
    look.input.count.open_end = look.input.count.open_end || one.count.open_end;
  }
  look.work_name = BaseName(n->work);
  // The lock a run holds while it works on the input (run_lock.h).
  FileStat held;
  if (TheDisk().LStat(n->lock, held) == 0 && held.regular) {
    look.at_work = FlockHolder(held.id);
  }
  look.kept_name = BaseName(n->kept);
  FileStat work;
  if (TheDisk().LStat(n->work, work) == 0) {
    std::optional<std::uint64_t> from =
        GoesOnFrom(*n, work, look.work, look.held_since_ns);
    look.in_work =
        Count(n->work, from.value_or(0), split, false, look.unreadable);
  }
  // Beside a work file a kept rest was cut from it by a run that stopped
  // before it let go of the work file: the next run makes it again.
  if (look.work == Work::kNone && Exists(n->kept)) {
    look.kept = Count(n->kept, 0, split, false, look.unreadable);
  }
  LookAtDelivery(*input, split, look);
  std::string aside = AsideName(name);
  std::string aside_path = ResolvePath(aside).value_or(aside);
  look.aside_name = BaseName(aside_path);
  look.aside = Count(aside_path, 0, split, true, look.unreadable);
  return look;
}

OutputLook LookAtOutput(std::string_view name, const std::string& path,
                        const std::string& lock) {
  OutputLook look;
  look.name = name;
  TextReader in;
  if (int err = in.Open(path)) {
    if (err != ENOENT)
      look.unreadable.push_back(Why("cannot read " + BaseName(path), err));
  } else {
    look.there = true;
    look.entries = CountEntries(in);
    if (in.error() != 0) {
      look.unreadable.push_back(
          Why("cannot read " + BaseName(path), in.error()));
    }
  }
  look.lock_name = lock.empty() ? "" : BaseName(lock);
  if (!lock.empty()) look.lock = LookAtLock(lock);
  return look;
}

}  // namespace dos
