#include "delivery.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "base_name.h"
#include "bbs_lock.h"
#include "durable.h"
#include "stderr_line.h"

namespace dos {

namespace {

// Times a batch is written again when the BBS deleted the file it went to
// before the lock was given back; once is all it takes, as the BBS deletes
// only what it has read to its end.
constexpr int kRewrites = 3;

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

std::size_t& TheEntryPiece() {
  static std::size_t piece = 256 * 1024;  // as a batch
  return piece;
}

Delivery::Delivery(DeliverySetup setup)
    : s_(std::move(setup)),
      hold_(s_.lock),
      aside_turn_(s_.aside),
      aside_(s_.aside),
      source_(s_.work) {
  done_ = pending_end_ = s_.progress.from;
  if (!s_.progress.told.empty()) {
    tally_ = AsideTally::Decode(s_.progress.told).value_or(AsideTally());
  }
}

Delivery::~Delivery() {
  compare_.Stop();
  aside_compare_.Stop();
  source_.Close();
  // A conversion left before its Flush: no entry stands half.
  if (InEntry()) CutOpen();
  if (hold_.holding()) EndHold();
}

bool Delivery::Resume(const Progress& p, std::string& why) {
  if (!p.wrote()) {
    // Nothing to compare: the conversion goes on from where it says, as
    // a new one would.
    done_ = pending_end_ = s_.progress.from = p.from;
    return true;
  }
  ResumeAside(p);
  if (p.no_output) {
    // Only messages were set aside under it: no entry to compare.
    s_.progress = p;
    done_ = pending_end_ = p.from;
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
  if (compare_.Start(s_.path, p.output, p.length) != 0) {
    why = "the output it went to cannot be read";
    return false;
  }
  s_.progress = p;
  done_ = pending_end_ = p.from;
  recorded_ = resumed_ = true;
  return true;
}

// The set-aside file as the record p names it, compared from its length
// then, once the turn on it is ours: at once, or, when another run holds
// it for the whole wait, at the first message to set aside.
void Delivery::ResumeAside(const Progress& p) {
  tally_ = AsideTally::Decode(p.told).value_or(AsideTally());
  aside_done_ = p.aside_length;
  if (p.aside == FileId() || s_.aside.empty()) return;
  aside_.Resume(AsideWriter::Named{p.aside, p.aside_length});
  CompareAside();
}

// Under the turn: the set-aside file of the record, ready to be compared
// from its length then; one that is no longer that file is told of.
// Returns 0 or the errno of the turn.
int Delivery::CompareAside() {
  if (!aside_.to_compare()) return 0;
  if (int err = TakeAsideTurn()) return err;
  if (auto named = aside_.Reclaim(aside_compare_)) {
    s_.progress.aside = named->id;
    s_.progress.aside_length = named->length;
  }
  return 0;
}

// The turn on the set-aside file (aside_turn.h); the BBS does not wait
// for its lock meanwhile.
int Delivery::TakeAsideTurn() {
  return aside_turn_.Take([this] { LetGo(); }, aside_.to_compare());
}

WriteFailure Delivery::Failure(int err) const {
  using Of = WriteFailure::Of;
  Of of = Of::kOutput;
  if (record_failed_) {
    of = Of::kRecord;
  } else if (!aside_failure_.empty()) {
    of = aside_turn_.refusal().empty() ? Of::kAside : Of::kAsideTurn;
  } else if (hold_.refused() == LockHold::Refused::kBusy) {
    of = Of::kLockBusy;
  } else if (hold_.refused() == LockHold::Refused::kFailed) {
    of = Of::kLock;
  }
  return WriteFailure{of, err};
}

std::string Delivery::aside_failure(int err) const {
  if (!aside_turn_.refusal().empty()) {
    return aside_failure_ + ": " + aside_turn_.refusal();
  }
  return Why(aside_failure_, err);
}

// The set-aside file was moved away from its name, or replaced, since it
// was opened: the operator's road back (AsideWriter::Moved). The messages
// behind go to the file at the name now, which a record names first
// (RecordAside); it goes on from done_ when the output's entries before
// it are on disk.
int Delivery::AsideMoved() {
  if (int err = aside_.Moved()) return err;
  if (!recorded_ || compare_.on() || unsynced_) return 0;
  std::optional<Expected> at = expected_;
  if (out_ && (hold_.holding() || !locked())) {
    if (int err = out_->Sync()) return err;
    at = Expected{out_->id(), out_->length()};
  }
  if (!at) return 0;
  s_.progress.output = at->id;
  s_.progress.length = OursUpTo(at->id, at->length);
  s_.progress.from = done_;
  s_.progress.no_output = false;
  AsideTally told = TallyAt(done_);
  s_.progress.told = told.empty() ? std::string() : told.Encode();
  expected_ = at;
  return 0;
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
  } else if (compare_.Start(s_.path, st.id, at) != 0) {
    why = "the output it went to cannot be read";
  }
  if (!why.empty()) return false;
  s_.progress = p;
  done_ = pending_end_ = p.from;
  recorded_ = resumed_ = true;
  expected_ = Expected{st.id, at};
  return true;
}

// 1 when the entry stands whole in the output already, 0 when it is to be
// written; comparing stops at the first entry that is not there. A piece
// of an entry is compared as one: found, it is the front of the entry.
int Delivery::Verify(std::string_view entry, std::uint64_t end, bool piece) {
  using Found = OutputCompare::Found;
  const Found found = compare_.Compare(entry);
  if (found == Found::kWhole) {
    if (piece) {
      if (in_pieces_ != InPieces::kOpen) {
        in_pieces_ = InPieces::kOpen;
        open_file_ = compare_.id();
        open_at_ = compare_.at();
        open_len_ = 0;
      }
      open_len_ += entry.size();
    } else if (items_.empty()) {
      if (in_pieces_ == InPieces::kOpen) in_pieces_ = InPieces::kNone;
      open_len_ = 0;
      done_ = pending_end_ = end;
    } else {
      // Behind a message that is to be set aside still. Never the rest of
      // an entry in pieces: its front went out alone.
      items_.push_back(Item::Entry(end, committed_).FoundAt(compare_.at()));
    }
    compare_.MoveTo(compare_.at() + entry.size());
    if (expected_) expected_->length = compare_.at();
    return 1;
  }
  if (piece && found == Found::kOther) {
    // What stands there may be what followed this entry when the killed
    // run did not finish it: it is told once the entry ends or is
    // dropped. Its bytes are not kept meanwhile.
    if (in_pieces_ == InPieces::kOpen) compare_.MoveTo(open_at_);
    in_pieces_ = InPieces::kUnsure;
    open_len_ = 0;
    return 1;
  }
  compare_.Stop();
  if (found == Found::kFront) {
    // The front part of an entry that a killed write left, or nothing.
    if (compare_.front() > 0) {
      if (int err = CutSafe(s_.path, compare_.at())) return -err;
      out_.reset();  // opened before the cut, it knows the old length
    }
    return 0;
  }
  // Someone else wrote into the front of an entry in pieces: it cannot be
  // finished, and nothing more goes behind it.
  if (in_pieces_ == InPieces::kOpen) {
    cut_error_ = EAGAIN;
    return -EAGAIN;
  }
  // Someone else wrote behind our entries: ours go behind that, under a
  // new record, and may stand twice.
  doubt_ = "the output holds what this program did not write";
  recorded_ = false;
  return 0;
}

int Delivery::Open() {
  // An entry in pieces goes on in the file that holds its front.
  if (out_ && (!s_.reopen || InEntry())) return 0;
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
  // is written, and serves an output that stands in the same one. A file
  // the open made holds nothing yet: its name is all there is to keep.
  if (!recorded_ || out_->id() != s_.progress.output) {
    if (!out_->made()) {
      if (int err = out_->Sync()) return err;
    }
    if (ParentDir(s_.path) != ParentDir(s_.record)) {
      if (int err = SyncParentDir(s_.path)) return err;
    }
  }
  return 0;
}

int Delivery::Record(const FileId& id, std::uint64_t length) {
  // The messages set aside before done_ must stand before it moves past
  // them.
  if (int err = aside_.Flush()) return err;
  s_.progress.output = id;
  s_.progress.length = OursUpTo(id, length);
  s_.progress.from = done_;
  s_.progress.no_output = false;
  if (aside_.recorded()) s_.progress.aside_length = AsideLengthAt(done_);
  AsideTally told = TallyAt(done_);
  s_.progress.told = told.empty() ? std::string() : told.Encode();
  if (int err = WriteProgress(s_.record, s_.record_tmp, s_.progress)) {
    record_failed_ = true;
    return err;
  }
  recorded_ = true;
  expected_ = Expected{id, length};
  return 0;
}

int Delivery::Commit(std::uint64_t end) {
  if (in_pieces_ == InPieces::kUnsure) {
    // An entry in pieces that a killed run did not leave where it goes:
    // others wrote there, and it cannot be written whole behind them.
    Discard();
    cut_error_ = EAGAIN;
    return EAGAIN;
  }
  if (open_error_ != 0) {
    int err = open_error_;
    Discard();
    return err;
  }
  if (compare_.on()) {
    std::string_view entry(pending_.data() + committed_,
                           pending_.size() - committed_);
    int found = Verify(entry, end);
    if (found != 0) {
      Discard();
      return found < 0 ? -found : 0;
    }
  }
  if (in_pieces_ == InPieces::kOpen) {
    // Its last part goes behind its front with the next batch.
    in_pieces_ = InPieces::kContinues;
    continues_end_ = end;
  }
  committed_ = pending_.size();
  pending_end_ = end;
  ends_.emplace_back(committed_, end);
  items_.push_back(Item::Entry(end, committed_));
  return Gathered() >= s_.batch ? Write(/*last=*/false) : 0;
}

void Delivery::Discard() {
  pending_.resize(committed_);
  open_error_ = 0;
  // Comparing goes on where the entry would have begun.
  if (in_pieces_ == InPieces::kUnsure) in_pieces_ = InPieces::kNone;
  if (in_pieces_ != InPieces::kOpen) return;
  in_pieces_ = InPieces::kNone;
  if (int err = CutOpen()) cut_error_ = err;
}

// Sends the entry built so far out as a piece, behind the entries
// gathered, or compares it with what a killed run left.
void Delivery::Spill() {
  if (open_error_ != 0 || cut_error_ != 0 || in_pieces_ == InPieces::kUnsure) {
    pending_.resize(committed_);  // nothing of it is kept
    return;
  }
  if (!items_.empty()) {
    // What is gathered goes first, so that the piece goes alone.
    std::string open = pending_.substr(committed_);
    pending_.resize(committed_);
    int err = Write(/*last=*/false);
    pending_ = std::move(open);
    if (err != 0) {
      open_error_ = err;
      pending_.clear();
      return;
    }
  }
  if (compare_.on()) {
    int found = Verify(pending_, pending_end_, /*piece=*/true);
    if (found != 0) {
      pending_.clear();
      if (found < 0) open_error_ = -found;
      return;
    }
  }
  piece_size_ = pending_.size();
  committed_ = piece_size_;
  items_.push_back(Item::Piece(pending_end_, committed_));
  if (int err = Write(/*last=*/false)) open_error_ = err;
}

// After a piece went out: it stands behind the front of its entry, or
// begins it.
void Delivery::Pieced() {
  if (in_pieces_ != InPieces::kOpen) {
    in_pieces_ = InPieces::kOpen;
    open_file_ = out_->id();
    open_at_ = out_->length() - piece_size_;
    open_len_ = 0;
  }
  open_len_ += piece_size_;
  piece_out_ = false;
}

// After a batch, or its failure: an entry in pieces whose end went out
// stands whole; one that is not finished is cut off.
void Delivery::SettleEntry() {
  if (!InEntry()) {
    if (in_pieces_ == InPieces::kContinues) in_pieces_ = InPieces::kNone;
    open_len_ = 0;
    return;
  }
  in_pieces_ = InPieces::kNone;
  if (int err = CutOpen()) cut_error_ = err;
}

// Cuts the front of an entry in pieces off the output: 0 or an errno. A
// file taken up or replaced holds nothing of it any more; one that holds
// more than its front holds others' bytes, which stay.
int Delivery::CutOpen() {
  const std::uint64_t at = open_at_, size = at + open_len_;
  if (open_len_ == 0) return 0;
  open_len_ = 0;
  if (compare_.on()) {
    compare_.MoveTo(at);  // comparing goes on from there
    if (expected_) expected_->length = at;
  }
  if (out_ && out_->id() == open_file_ && out_->length() == size &&
      out_->CutBack(at) == 0) {
    return 0;
  }
  FileStat st;
  int err = IdentityOf(s_.path, st);
  if (err == ENOENT || (err == 0 && st.id != open_file_)) return 0;
  if (err != 0) return err;
  if (st.size != size) return EAGAIN;
  if (out_ && out_->id() == open_file_) out_.reset();  // knows the old length
  return CutSafe(s_.path, at);
}

// The entry in pieces goes on in the file that holds its front, right
// behind it: anywhere else it would stand torn.
bool Delivery::Continues() const {
  if (!InEntry()) return true;
  return out_ && out_->id() == open_file_ &&
         out_->length() == open_at_ + open_len_;
}

// How far the output id, of length, holds whole entries: up to the front
// of an entry in pieces.
std::uint64_t Delivery::OursUpTo(const FileId& id, std::uint64_t length) const {
  if (InEntry() && id == open_file_) return std::min(length, open_at_);
  // Its first piece.
  if (piece_out_ && in_pieces_ != InPieces::kOpen) return length - piece_size_;
  return length;
}

int Delivery::SetAside(std::uint64_t begin, std::uint64_t end, bool ended,
                       AsideWhy why, std::string_view bytes) {
  Discard();
  if (s_.aside.empty() || end <= begin) return EINVAL;
  int turn = CompareAside();
  if (turn == 0) turn = TakeAsideTurn();
  if (turn != 0) {
    aside_failure_ = why.one + ": cannot set it aside in " + BaseName(s_.aside);
    aside_turn_.Refused(turn);
    return turn;
  }
  Aside a;
  a.begin = begin;
  a.end = end;
  a.why = std::move(why);
  // Bytes the caller has need no reading again: up to a piece of them are
  // held till the batch goes out (the batch itself is about a piece). Not
  // while comparing: a message found there goes into no batch.
  if (bytes.size() > end - begin) bytes = {};
  if (bytes.size() == end - begin && bytes.size() <= kAsidePiece &&
      !aside_compare_.on()) {
    source_.Keep(a, bytes);
  }
  // An end line that the end of the file ended has no line end yet. The
  // input is opened all the same, so that it is open from the first
  // message on, as when it is read.
  int err = source_.Open();
  char last = bytes.empty() ? '\0' : bytes.back();
  if (err == 0 && bytes.empty()) err = source_.Read(&last, 1, end - 1);
  // Where its reason goes is found when it is compared, or written.
  if (err == 0 && aside_compare_.on()) err = source_.PlaceReason(a);
  if (err != 0) {
    aside_failure_ = a.why.one + ": cannot read " + BaseName(s_.work);
    return err;
  }
  a.closing = Closing(last, ended);
  if (aside_compare_.on()) {
    a.at = aside_compare_.at();
    int found = VerifyAside(a);
    if (found < 0) {
      aside_failure_ = a.why.one + ": cannot read " + BaseName(s_.work);
      return -found;
    }
    if (found == 1) {
      aside_.Found();
      if (items_.empty()) {
        done_ = pending_end_ = end;
        aside_done_ = aside_compare_.at();
        tally_.Add(a.why);
        return 0;
      }
      a.placed = true;
      const int aside = static_cast<int>(asides_.size());
      items_.push_back(Item::ToSetAside(end, committed_, aside).FoundAt(a.at));
      asides_.push_back(std::move(a));
      return 0;
    }
  }
  aside_bytes_ += a.size();
  const int aside = static_cast<int>(asides_.size());
  items_.push_back(Item::ToSetAside(end, committed_, aside));
  asides_.push_back(std::move(a));
  return Gathered() >= s_.batch ? Write(/*last=*/false) : 0;
}

// 1 when the message a stands whole in the set-aside file where comparing
// has got to, 0 when it is to be written, or minus the errno of a failed
// read of the input. As with entries, comparing stops at the first message
// that is not there; its front part at the end of the file is cut off.
int Delivery::VerifyAside(Aside& a) {
  using Found = AsideCompare::Found;
  Found found;
  if (int err = aside_compare_.Compare(source_, a, found)) return -err;
  if (found == Found::kWhole) return 1;
  if (found == Found::kFront) {
    // The front part of a message that a killed write left, or nothing.
    if (aside_compare_.front() > 0) {
      if (int err = aside_.CutFront(aside_compare_.at())) return -err;
    }
    return 0;
  }
  // Someone else wrote behind our messages: ours go behind that.
  aside_.Foreign();
  return 0;
}

int Delivery::Flush() {
  Discard();  // only whole entries go out
  return Write(/*last=*/true);
}

// Writes what is gathered; a hold of the lock ends with the last batch,
// a failure, or when it has written its share, but never inside an entry
// in pieces.
int Delivery::Write(bool last) {
  pending_.resize(committed_);
  int err = hold_.TakeEndedEarly();
  if (err == 0) err = cut_error_;
  if (!items_.empty()) {
    const bool piece = items_.back().piece;
    piece_out_ = false;
    if (err == 0) {
      err = WriteItems();
    } else {
      Settled(0);
    }
    pending_.clear();
    committed_ = 0;
    ends_.clear();
    pending_end_ = done_;
    if (err == 0 && piece) {
      Pieced();
    } else {
      SettleEntry();
    }
  }
  if (hold_.holding() &&
      (last || err != 0 || (hold_.full() && in_pieces_ != InPieces::kOpen))) {
    int e = EndHold();
    if (err == 0) err = e;
  }
  return err;
}

// Writes the batch: the entries in front of its first message to set
// aside, so that no message goes to the set-aside file while those cannot
// be written; then the messages to set aside, which need no lock; then
// the entries behind, in front of the first message that could not be.
int Delivery::WriteItems() {
  aside_failure_.clear();
  aside_turn_.ClearRefusal();
  std::size_t first = 0;
  while (first < items_.size() &&
         (items_[first].aside < 0 || items_[first].present)) {
    ++first;
  }
  std::size_t limit = first;
  int aside_err = 0;
  out_to_ = 0;  // nothing of pending_ written yet
  int err = WriteEntries(0, first);
  if (err == 0 && first < items_.size()) {
    limit = items_.size();
    aside_err = WriteAsides(limit);
    err = WriteEntries(first, limit);
  }
  std::size_t done = 0;
  while (done < limit) {
    const Item& it = items_[done];
    if (it.aside < 0 && !it.present && it.end > done_) break;
    ++done;
  }
  bool aside_stop = aside_err != 0 && done == limit;
  Settled(done);
  if (!aside_stop) aside_failure_.clear();
  return aside_stop ? aside_err : err;
}

// Writes the entries among the items from up to to, which stand in
// pending_ behind those written before (Outgoing): the bytes stay where
// they are, so that a batch with a message to set aside in it is not
// copied.
int Delivery::WriteEntries(std::size_t from, std::size_t to) {
  ends_.clear();
  const std::size_t begin = out_to_;
  std::size_t stop = begin;
  std::uint64_t end = done_;
  for (std::size_t i = from; i < to; ++i) {
    const Item& it = items_[i];
    if (it.aside < 0 && !it.present) {
      ends_.emplace_back(it.stop, it.end);
      stop = it.stop;
      end = it.end;
    }
  }
  if (ends_.empty()) return 0;
  out_from_ = begin;
  out_to_ = stop;
  pending_end_ = end;
  int err = 0;
  // A hold's first batch is flushed under the lock: what was set aside is
  // flushed before, so that the lock is held for the entries alone.
  if (locked() && !hold_.holding()) err = aside_.Flush();
  if (err == 0) err = locked() ? FlushLocked() : FlushUnlocked();
  return err;
}

// The items before done stand in their files: done_ moves behind them,
// and what stands of those behind is cut off, as they go with the rest.
void Delivery::Settled(std::size_t done) {
  if (done > 0) done_ = std::max(done_, items_[done - 1].end);
  std::uint64_t length = AsideLengthAt(done_);
  for (std::size_t i = 0; i < done; ++i) {
    if (items_[i].aside >= 0) tally_.Add(asides_[items_[i].aside].why);
  }
  if (done < items_.size()) {
    aside_.CutBack(length);
    // An entry found when resuming, behind one that was not written.
    for (std::size_t i = done; i < items_.size(); ++i) {
      if (items_[i].aside < 0 && items_[i].present && !locked()) {
        out_.reset();
        CutSafe(s_.path, items_[i].at);
        break;
      }
    }
  }
  aside_done_ = length;
  items_.clear();
  asides_.clear();
  source_.Forget();
  aside_bytes_ = 0;
}

// The length of the set-aside file behind the messages before offset in
// the input.
std::uint64_t Delivery::AsideLengthAt(std::uint64_t offset) const {
  std::uint64_t length = aside_done_;
  for (const Item& it : items_) {
    if (it.aside < 0) continue;
    const Aside& a = asides_[it.aside];
    if (a.elsewhere) continue;  // in a file moved away
    if (!a.placed) break;
    if (it.end > offset) return a.at;
    length = a.at + a.size();
  }
  return length;
}

// What is told of the messages set aside before offset in the input.
AsideTally Delivery::TallyAt(std::uint64_t offset) const {
  AsideTally t = tally_;
  for (const Item& it : items_) {
    if (it.end > offset) break;
    if (it.aside >= 0) t.Add(asides_[it.aside].why);
  }
  return t;
}

// Appends the messages of the batch to set aside, a piece at a time, read
// again from the input. On a failure, limit is the first of them that does
// not stand whole, and the file is cut back to its start.
int Delivery::WriteAsides(std::size_t& limit) {
  std::size_t first = 0;
  while (first < items_.size() &&
         (items_[first].aside < 0 || items_[first].present)) {
    ++first;
  }
  if (first == items_.size()) return 0;
  // Those found when resuming stand in front of all that are not: the
  // messages from here on in asides_ are to be written.
  std::size_t from = static_cast<std::size_t>(items_[first].aside);
  for (int round = 0;; ++round) {
    int err = TakeAsideTurn();
    if (err == 0 && aside_.open() && !aside_.Still()) err = AsideMoved();
    if (err == 0) err = aside_.Open();
    if (err == 0 && !aside_.recorded()) err = RecordAside();
    if (err != 0) {
      aside_.Unwritten(asides_[from]);
      return AsideStopped(from, limit, {Stop::kWrite, err});
    }
    const Written out =
        aside_.Append(std::span(asides_).subspan(from), source_);
    if (out.stop == Stop::kNone) return 0;
    const std::size_t stop = from + out.at;
    if (out.stop != Stop::kMovedAway) return AsideStopped(stop, limit, out);
    // The front of the one at the stop is cut off the moved file again
    // (Append), on the last move too.
    if (round == kRewrites) return MovedTooOften(stop, limit);
    // Those in front of the stop went with the file; from it on, they go
    // to the file now at the name.
    for (std::size_t i = from; i < stop; ++i) asides_[i].elsewhere = true;
    for (std::size_t i = stop; i < asides_.size(); ++i) {
      asides_[i].placed = false;
    }
    from = stop;
  }
}

// The item of the message asides_[aside].
std::size_t Delivery::ItemOf(std::size_t aside) const {
  std::size_t i = 0;
  while (items_[i].aside != static_cast<int>(aside)) ++i;
  return i;
}

// The message asides_[aside] and those behind do not stand whole: limit is
// its item, and the line tells of it. Returns the errno.
int Delivery::AsideStopped(std::size_t aside, std::size_t& limit,
                           Written stopped) {
  limit = ItemOf(aside);
  aside_failure_ = asides_[aside].why.one +
                   (stopped.stop == Stop::kRead
                        ? ": cannot read " + BaseName(s_.work)
                        : ": cannot set it aside in " + BaseName(s_.aside));
  return stopped.err;
}

// The set-aside file stayed no longer at its name than a batch: as a
// failure to write it.
int Delivery::MovedTooOften(std::size_t aside, std::size_t& limit) {
  return AsideStopped(aside, limit, {Stop::kWrite, kReplaced});
}

// Names the set-aside file in the record, before the first message goes
// to it, with its length now; where and what the record says of the
// output stays, or, when it names none yet, no entry was written under
// it. Its name, length and data must be what a power cut leaves first.
int Delivery::RecordAside() {
  if (int err = aside_.Ready(s_.record)) return err;
  // The record's flush of its directory makes the hand-over notes written
  // so far stand too: the name of the output they speak of must stand
  // first, and a killed run may have made it without flushing it.
  if (locked() && wrote_ && ParentDir(s_.path) != ParentDir(s_.record)) {
    if (int err = SyncParentDir(s_.path)) return err;
  }
  s_.progress.aside = aside_.id();
  s_.progress.aside_length = aside_.length();
  if (!recorded_) {
    s_.progress.no_output = true;
    s_.progress.output = FileId();
    s_.progress.length = 0;
    s_.progress.from = done_;
  }
  if (int err = WriteProgress(s_.record, s_.record_tmp, s_.progress)) {
    record_failed_ = true;
    return err;
  }
  aside_.Recorded();
  aside_done_ = aside_.length();
  return 0;
}

int Delivery::FlushUnlocked() {
  const std::uint64_t before = done_;
  int err = Open();
  if (err == 0 && (!recorded_ || out_->id() != s_.progress.output)) {
    err = Record(out_->id(), out_->length());
  }
  if (err == 0 && !Continues()) err = EAGAIN;
  if (err == 0) {
    err = out_->Append(Outgoing());
    // A disk that is nearly full may still take some of the entries.
    if (err == ENOSPC || err == EFBIG) {
      err = WriteOneByOne();
    } else if (err == 0) {
      Appended();
      Hint();
    }
  }
  wrote_ = wrote_ || Moved(before);
  return err;
}

int Delivery::Passed(std::uint64_t end) {
  if (wrote_ || !items_.empty() || InEntry() || end < done_) return EINVAL;
  // What was set aside before it stands before the record moves past it.
  if (int err = aside_.Flush()) return err;
  done_ = pending_end_ = end;
  s_.progress.from = end;
  s_.progress.held = false;
  if (!recorded_) {
    s_.progress.no_output = true;
    s_.progress.output = FileId();
    s_.progress.length = 0;
  }
  if (aside_.recorded()) s_.progress.aside_length = aside_done_;
  s_.progress.told = tally_.empty() ? std::string() : tally_.Encode();
  if (int err = WriteProgress(s_.record, s_.record_tmp, s_.progress)) {
    record_failed_ = true;
    return err;
  }
  passed_ = true;
  return 0;
}

void Delivery::LetGo() {
  // An entry in pieces keeps the lock: the BBS would take its front alone.
  if (hold_.holding() && !InEntry()) hold_.EndedEarly(EndHold());
}

// The first batch of a hold takes the lock and is checked; the others go
// behind it.
int Delivery::FlushLocked() {
  if (hold_.holding()) return AppendHeld();
  int err = Prepare();
  if (err != 0) return err;
  if ((err = hold_.Take())) return err;
  const std::uint64_t before = done_;
  err = Batch();
  hold_.Begin(Outgoing().size(),
              LockHold::Checked{done_, AsideLengthAt(done_), TallyAt(done_)});
  if (err != 0 || !Moved(before)) {
    if (err != 0) SettleEntry();  // under the lock still
    int e = EndHold();
    if (err == 0) err = e;
  }
  return err;
}

// Appends a batch behind the checked one, unflushed: the hold's end
// flushes it.
int Delivery::AppendHeld() {
  if (!Continues()) return EAGAIN;
  hold_.Add(Outgoing().size());
  int err = out_->Append(Outgoing());
  if (err == ENOSPC || err == EFBIG) return WriteOneByOne();
  if (err == 0) {
    Appended();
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
  const bool more = hold_.more();
  hold_.End();
  int err = 0;
  if (more && out_) {
    err = aside_.Flush();
    if (err == 0) err = out_->Sync();
    unsynced_ = unsynced_ || err != 0;
    FileStat st;
    int gone = IdentityOf(s_.path, st);
    if (gone == 0 && st.id == out_->id()) {
      expected_ = Expected{out_->id(), out_->length()};
      if (!unsynced_) Note();
    } else {
      // The messages set aside behind the checked batch go back with
      // its entries.
      const LockHold::Checked& at = hold_.checked();
      done_ = at.done;
      tally_ = at.tally;
      aside_done_ = at.aside;
      aside_.CutBack(at.aside);
      if (err == 0) err = gone != 0 && gone != ENOENT ? gone : EAGAIN;
    }
  }
  if (out_) {
    if (int e = out_->Close(); err == 0) err = e;
  }
  // A file made under the lock had its name flushed there.
  hold_.Release(made_);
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
    piece_out_ = false;
    int err = WriteBatch();
    if (!Moved(before)) return err;  // nothing written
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
      piece_out_ = false;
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
  if (!Continues()) return EAGAIN;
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
  int err = out_->Append(Outgoing());
  if (err == ENOSPC || err == EFBIG) {
    err = WriteOneByOne();
  } else if (err == 0) {
    Appended();
  }
  int flush = 0;
  if (Moved(before)) {
    flush = aside_.Flush();
    if (flush == 0) flush = out_->Sync();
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
  p.length = OursUpTo(out_->id(), out_->length());
  p.from = done_;
  p.no_output = false;
  if (aside_.recorded()) p.aside_length = AsideLengthAt(done_);
  AsideTally told = TallyAt(done_);
  p.told = told.empty() ? std::string() : told.Encode();
  NoteProgress(s_.handed, s_.record_tmp, p);
}

// Starts the writing to disk of every 8 megabytes or so, so that the flush
// at the end finds most of it there already; more often only costs time.
void Delivery::Hint() {
  written_ += Outgoing().size();
  if (written_ >= kWriteback) {
    out_->StartWriteback();
    written_ = 0;
  }
}

// Writes the pending entries one at a time, up to the first that fails.
int Delivery::WriteOneByOne() {
  std::size_t begin = out_from_;
  for (const auto& [stop, end] : ends_) {
    std::string_view entry(pending_.data() + begin, stop - begin);
    if (int err = out_->Append(entry)) return err;
    done_ = end;
    begin = stop;
  }
  Appended();
  return 0;
}

// All that was pending went out: the entries, and a piece behind them.
void Delivery::Appended() {
  done_ = pending_end_;
  piece_out_ = !items_.empty() && items_.back().piece;
}

int Delivery::Sync() {
  // What was set aside goes to disk before what follows it may move on.
  if (int err = aside_.Flush()) return err;
  if (locked()) {
    if (hold_.holding()) {
      if (int err = EndHold()) return err;
    }
    if (hold_.unsynced()) {
      if (int err = SyncParentDir(s_.path)) return err;
      hold_.Synced();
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
