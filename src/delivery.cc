#include "delivery.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "bbs_lock.h"
#include "durable.h"

namespace dos {

namespace {

constexpr std::size_t kWriteback = 8 * 1024 * 1024;  // bytes between hints
// Times a batch is written again when the BBS deleted the file it went to
// before the lock was given back; once is all it takes, as the BBS deletes
// only what it has read to its end.
constexpr int kRewrites = 3;

int CutBack(const std::string& path, std::uint64_t length) {
  int fd = OpenSafe(path, O_WRONLY);
  if (fd < 0) return errno;
  int err = TheDisk().Truncate(fd, length) == 0 ? 0 : errno;
  TheDisk().Close(fd);
  return err;
}

// Stats the file at path as it is opened: 0 or an errno.
int IdentityOf(const std::string& path, FileStat& st) {
  int fd = OpenSafe(path, O_RDONLY);
  if (fd < 0) return errno;
  int err = TheDisk().Stat(fd, st) == 0 ? 0 : errno;
  TheDisk().Close(fd);
  return err;
}

// The file at path, size bytes long, is empty or ends with an end line.
bool EndsWithEntry(const std::string& path, std::uint64_t size) {
  constexpr std::string_view kEnd = "\n/EX\r\n";
  if (size == 0) return true;
  if (size < kEnd.size()) return false;
  int fd = OpenSafe(path, O_RDONLY);
  if (fd < 0) return false;
  char tail[kEnd.size()];
  std::int64_t n = ReadFully(fd, tail, sizeof tail, size - sizeof tail);
  TheDisk().Close(fd);
  return n == static_cast<std::int64_t>(sizeof tail) &&
         std::string_view(tail, sizeof tail) == kEnd;
}

}  // namespace

Delivery::Delivery(DeliverySetup setup) : s_(std::move(setup)) {
  done_ = pending_end_ = s_.progress.from;
}

Delivery::~Delivery() {
  if (verify_fd_ >= 0) TheDisk().Close(verify_fd_);
  if (holding_) EndHold();  // a conversion left before its Flush
}

bool Delivery::Resume(const Progress& p, std::string& why) {
  if (!p.wrote()) {
    // Nothing to compare: the conversion goes on from where it says, as
    // a new one would.
    done_ = pending_end_ = s_.progress.from = p.from;
    return true;
  }
  if (locked()) return ResumeLocked(p, why);
  FileStat st;
  if (TheDisk().LStat(s_.path, st) != 0 || !st.regular || st.id != p.output) {
    why = "the output it went to was taken up or replaced";
    return false;
  }
  if (st.size < p.length) {
    why = "the output it went to was cut";
    return false;
  }
  verify_fd_ = OpenSafe(s_.path, O_RDONLY);
  if (verify_fd_ < 0) {
    why = "the output it went to cannot be read";
    return false;
  }
  verify_at_ = p.length;
  s_.progress = p;
  done_ = pending_end_ = p.from;
  recorded_ = resumed_ = true;
  return true;
}

// An output under the BBS's lock: one the BBS took up holds nothing of
// ours past the record any more, and the entries go on into a new one,
// with why empty. One made anew after the record was made by the
// interrupted run, under the lock, so its entries begin at its start.
bool Delivery::ResumeLocked(const Progress& p, std::string& why) {
  FileStat st;
  int err = IdentityOf(s_.path, st);
  if (err == ENOENT) return false;
  std::uint64_t at = st.id == p.output ? p.length : 0;
  if (err != 0) {
    why = "the output it went to cannot be read";
  } else if (!st.regular) {
    why = "the output it went to was taken up or replaced";
  } else if (st.size < at) {
    why = "the output it went to was cut";
  } else if ((verify_fd_ = OpenSafe(s_.path, O_RDONLY)) < 0) {
    why = "the output it went to cannot be read";
  }
  if (!why.empty()) return false;
  verify_at_ = at;
  s_.progress = p;
  done_ = pending_end_ = p.from;
  recorded_ = resumed_ = true;
  expected_ = Expected{st.id, at};
  return true;
}

// 1 when the entry stands whole in the output already, 0 when it is to be
// written; comparing stops at the first entry that is not there.
int Delivery::Verify(std::string_view entry, std::uint64_t end) {
  scratch_.resize(entry.size());
  std::int64_t got =
      ReadFully(verify_fd_, scratch_.data(), entry.size(), verify_at_);
  if (got == static_cast<std::int64_t>(entry.size()) &&
      entry == std::string_view(scratch_.data(), entry.size())) {
    verify_at_ += entry.size();
    done_ = pending_end_ = end;
    if (expected_) expected_->length = verify_at_;
    return 1;
  }
  std::size_t n = got < 0 ? 0 : static_cast<std::size_t>(got);
  bool front =
      got >= 0 && entry.substr(0, n) == std::string_view(scratch_.data(), n);
  FileStat st;
  bool at_end =
      TheDisk().Stat(verify_fd_, st) == 0 && st.size == verify_at_ + n;
  TheDisk().Close(verify_fd_);
  verify_fd_ = -1;
  if (front && at_end) {
    // The front part of an entry that a killed write left, or nothing.
    if (n > 0) {
      if (int err = CutBack(s_.path, verify_at_)) return -err;
      out_.reset();  // opened before the cut, it knows the old length
    }
    return 0;
  }
  // Someone else wrote behind our entries: ours go behind that, under a
  // new record, and may stand twice.
  doubt_ = "the output holds what this program did not write";
  recorded_ = false;
  return 0;
}

int Delivery::Open() {
  if (out_ && !s_.reopen) return 0;
  if (s_.unusable != 0) return s_.unusable;
  if (s_.path.empty()) return EINVAL;  // a name that names no file
  auto fresh = std::make_unique<TextAppender>();
  std::optional<std::uint64_t> known_end;
  if (out_ && wrote_) known_end = out_->length();
  // After a resume the comparing has dealt with what a killed run left.
  std::string_view head = resumed_ ? std::string_view() : s_.head;
  if (int err = fresh->Open(s_.path, known_end, head)) return err;
  if (out_ && out_->id() != fresh->id()) {
    // The file of the earlier batches was taken up: what we wrote to it
    // must be on disk before we let go of it.
    if (int err = out_->Sync()) return err;
  }
  out_ = std::move(fresh);
  // Before a record names the file, the file, its length and its name
  // must be what a power cut leaves: the open may have made it or cut it,
  // and an earlier run may have done so and been killed before it flushed
  // them. The record's own flush of its directory comes before any entry
  // is written, and serves an output that stands in the same one.
  if (!recorded_ || out_->id() != s_.progress.output) {
    if (int err = out_->Sync()) return err;
    if (ParentDir(s_.path) != ParentDir(s_.record)) {
      if (int err = SyncParentDir(s_.path)) return err;
    }
  }
  return 0;
}

int Delivery::Record(const FileId& id, std::uint64_t length) {
  s_.progress.output = id;
  s_.progress.length = length;
  s_.progress.from = done_;
  if (int err = WriteProgress(s_.record, s_.record_tmp, s_.progress)) {
    record_failed_ = true;
    return err;
  }
  recorded_ = true;
  expected_ = Expected{id, length};
  return 0;
}

int Delivery::Commit(std::uint64_t end) {
  if (verify_fd_ >= 0) {
    std::string_view entry(pending_.data() + committed_,
                           pending_.size() - committed_);
    int found = Verify(entry, end);
    if (found != 0) {
      Discard();
      return found < 0 ? -found : 0;
    }
  }
  committed_ = pending_.size();
  pending_end_ = end;
  ends_.emplace_back(committed_, end);
  return committed_ >= s_.batch ? Write(/*last=*/false) : 0;
}

int Delivery::Flush() { return Write(/*last=*/true); }

// Writes what is gathered; a hold of the lock ends with the last batch,
// a failure, or when it has written its share.
int Delivery::Write(bool last) {
  Discard();  // only whole entries go out
  int err = std::exchange(let_go_error_, 0);
  if (!pending_.empty()) {
    if (err == 0) err = locked() ? FlushLocked() : FlushUnlocked();
    pending_.clear();
    committed_ = 0;
    ends_.clear();
    pending_end_ = done_;
  }
  if (holding_ && (last || err != 0 || held_ >= TheLockPolicy().hold)) {
    int e = EndHold();
    if (err == 0) err = e;
  }
  return err;
}

int Delivery::FlushUnlocked() {
  const std::uint64_t before = done_;
  int err = Open();
  if (err == 0 && (!recorded_ || out_->id() != s_.progress.output)) {
    err = Record(out_->id(), out_->length());
  }
  if (err == 0) {
    err = out_->Append(pending_);
    // A disk that is nearly full may still take some of the entries.
    if (err == ENOSPC || err == EFBIG) {
      err = WriteOneByOne();
    } else if (err == 0) {
      done_ = pending_end_;
      Hint();
    }
  }
  wrote_ = wrote_ || done_ != before;
  return err;
}

void Delivery::LetGo() {
  if (holding_) let_go_error_ = EndHold();
}

// The first batch of a hold takes the lock and is checked; the others go
// behind it.
int Delivery::FlushLocked() {
  if (holding_) return AppendHeld();
  int err = Prepare();
  if (err != 0) return err;
  if (!lock_) lock_ = std::make_unique<BbsLock>(s_.lock);
  err = lock_->Take();
  removed_stale_lock_ = removed_stale_lock_ || lock_->removed_stale();
  if (err != 0) {
    lock_busy_ = lock_->busy();
    lock_failed_ = !lock_busy_;
    return err;
  }
  const std::uint64_t before = done_;
  err = Batch();
  holding_ = true;
  held_ = pending_.size();
  held_more_ = false;
  checked_ = done_;
  if (err != 0 || done_ == before) {
    int e = EndHold();
    if (err == 0) err = e;
  }
  return err;
}

// Appends a batch behind the checked one, unflushed: the hold's end
// flushes it.
int Delivery::AppendHeld() {
  held_more_ = true;
  held_ += pending_.size();
  int err = out_->Append(pending_);
  if (err == ENOSPC || err == EFBIG) return WriteOneByOne();
  if (err == 0) {
    done_ = pending_end_;
    Hint();
  }
  return err;
}

// Flushes what the hold appended behind its first batch and checks that
// the name still leads to it, notes how far the output holds the entries,
// closes it and gives the lock back. Under our lock only someone who broke
// it can take the file away: what went to it after the check is then
// written again, into a new file, by the next run.
int Delivery::EndHold() {
  holding_ = false;
  int err = 0;
  if (held_more_ && out_) {
    err = out_->Sync();
    unsynced_ = unsynced_ || err != 0;
    FileStat st;
    int gone = IdentityOf(s_.path, st);
    if (gone == 0 && st.id == out_->id()) {
      expected_ = Expected{out_->id(), out_->length()};
      if (!unsynced_) Note();
    } else {
      done_ = checked_;
      if (err == 0) err = gone != 0 && gone != ENOENT ? gone : EAGAIN;
    }
  }
  if (out_) {
    if (int e = out_->Close(); err == 0) err = e;
  }
  lock_->Release();
  // A file made under the lock had its name flushed there. All else the
  // hold changed in the directory is the lock's coming and going: flushed
  // once, before the conversion settles (Sync). A lock that a power cut
  // brings back holds our pid, and the next run removes it.
  if (!made_) lock_unsynced_ = true;
  return err;
}

// Before the lock: the record that must stand before the batch is
// written, so that the lock is held for the batch alone. It names the
// output as it is now; an output that is gone needs none if one stands.
int Delivery::Prepare() {
  if (s_.unusable != 0) return s_.unusable;
  if (s_.path.empty()) return EINVAL;  // a name that names no file
  FileStat st;
  int err = IdentityOf(s_.path, st);
  bool present = err == 0;
  if (err == ENOENT) {
    // The open would fail too when the directory is not there.
    int fd = TheDisk().Open(ParentDir(s_.path), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno;
    TheDisk().Close(fd);
  } else if (err != 0) {
    return err;
  }
  if (recorded_ && (!present || (expected_ && st.id == expected_->id &&
                                 st.size == expected_->length))) {
    return 0;
  }
  if (!present) return Record(FileId(), 0);
  // A file that ends otherwise may lose Ctrl-Z bytes or a half entry at the
  // open: the record follows that cut, under the lock.
  if (!EndsWithEntry(s_.path, st.size)) return 0;
  // Before a record names the file, its length must be what a power cut
  // leaves: an earlier run may have cut it without flushing.
  if (int err = SyncFileData(s_.path)) return err;
  return Record(st.id, st.size);
}

// Under the lock: the batch written, flushed and closed, and the output's
// name checked. A pass of the BBS that read to the end of the file before
// the write deletes it after its lock goes: the batch is then written
// again, into a new file.
int Delivery::Batch() {
  const std::uint64_t before = done_;
  for (int round = 0;; ++round) {
    done_ = before;
    int err = WriteBatch();
    if (done_ == before) return err;  // nothing written
    FileStat st;
    int gone = IdentityOf(s_.path, st);
    if (gone == 0 && st.id == out_->id()) {
      expected_ = Expected{out_->id(), out_->length()};
      wrote_ = true;
      if (!unsynced_) Note();
      return err;
    }
    if (gone != 0 && gone != ENOENT) return gone;
    if (round == kRewrites) {
      done_ = before;  // what was written is gone with the file
      return EAGAIN;
    }
  }
}

// Opens the output, appends the pending entries and flushes them; the
// output stays open for the hold. done_ says how far they were written.
int Delivery::WriteBatch() {
  const std::uint64_t before = done_;
  made_ = false;
  FileStat st;
  bool absent = IdentityOf(s_.path, st) == ENOENT;
  std::optional<std::uint64_t> known_end;
  if (out_ && wrote_ && !absent && st.id == out_->id()) {
    known_end = out_->length();
  }
  auto fresh = std::make_unique<TextAppender>();
  if (int err = fresh->Open(s_.path, known_end, resumed_ ? "" : s_.head)) {
    return err;
  }
  out_ = std::move(fresh);
  // As recorded, or a file made since, which holds our entries from its
  // start. Anything else (the open cut Ctrl-Z bytes or a killed run's half
  // entry, or others wrote to it) is recorded anew here: rare.
  bool as_recorded =
      recorded_ && expected_ &&
      (out_->id() == expected_->id ? out_->length() == expected_->length
                                   : out_->length() == 0);
  if (!as_recorded) {
    int err = out_->Sync();
    if (err == 0 && absent) err = SyncParentDir(s_.path);
    if (err == 0) err = Record(out_->id(), out_->length());
    if (err != 0) return err;
  }
  int err = out_->Append(pending_);
  if (err == ENOSPC || err == EFBIG) {
    err = WriteOneByOne();
  } else if (err == 0) {
    done_ = pending_end_;
  }
  int flush = 0;
  if (done_ != before) {
    flush = out_->Sync();
    // A file made under the lock has its name on disk before the note of
    // the batch can be: a power cut must not keep the note that says its
    // entries were handed over and lose the file that holds them.
    if (flush == 0 && absent) {
      flush = SyncParentDir(s_.path);
      made_ = flush == 0;
    }
    unsynced_ = unsynced_ || flush != 0;
  }
  return err != 0 ? err : flush;
}

// What the BBS may take from now on, for a run that finds the output taken
// up after a kill: the entries before done_, in the output up to its
// length. Written before the lock goes, unflushed: the output is flushed,
// and a note that a power cut tears or takes away is none, which leaves
// the record. It goes through the record's temporary file, which nothing
// else uses meanwhile.
void Delivery::Note() {
  if (s_.handed.empty()) return;
  Progress p = s_.progress;
  p.output = out_->id();
  p.length = out_->length();
  p.from = done_;
  NoteProgress(s_.handed, s_.record_tmp, p);
}

// Starts the writing to disk of every 8 megabytes or so, so that the flush
// at the end finds most of it there already; more often only costs time.
void Delivery::Hint() {
  written_ += pending_.size();
  if (written_ >= kWriteback) {
    out_->StartWriteback();
    written_ = 0;
  }
}

// Writes the pending entries one at a time, up to the first that fails.
int Delivery::WriteOneByOne() {
  std::size_t begin = 0;
  for (const auto& [stop, end] : ends_) {
    std::string_view entry(pending_.data() + begin, stop - begin);
    if (int err = out_->Append(entry)) return err;
    done_ = end;
    begin = stop;
  }
  return 0;
}

int Delivery::Sync() {
  if (locked()) {
    if (holding_) {
      if (int err = EndHold()) return err;
    }
    if (lock_unsynced_) {
      if (int err = SyncParentDir(s_.path)) return err;
      lock_unsynced_ = false;
    }
    // Each hold was flushed under the lock. Left: a flush that failed, or
    // the entries that resuming found, which a killed run may have left
    // unflushed. An output taken up since holds them no more.
    if (!unsynced_ && !(resumed_ && !wrote_)) return 0;
    int err = SyncFile(s_.path);
    if (err == ENOENT) err = 0;
    if (err == 0) unsynced_ = false;
    return err;
  }
  if (out_) return out_->Sync();
  // Resumed with nothing left to write: what was found must be on disk.
  return recorded_ ? SyncFile(s_.path) : 0;
}

}  // namespace dos
