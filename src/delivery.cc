#include "delivery.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "durable.h"

namespace dos {

namespace {

constexpr std::size_t kWriteback = 8 * 1024 * 1024;  // bytes between hints

int CutBack(const std::string& path, std::uint64_t length) {
  int fd = TheDisk().Open(path, O_WRONLY, 0);
  if (fd < 0) return errno;
  int err = TheDisk().Truncate(fd, length) == 0 ? 0 : errno;
  TheDisk().Close(fd);
  return err;
}

}  // namespace

Delivery::Delivery(DeliverySetup setup) : s_(std::move(setup)) {
  done_ = pending_end_ = s_.progress.from;
}

Delivery::~Delivery() {
  if (verify_fd_ >= 0) TheDisk().Close(verify_fd_);
}

bool Delivery::Resume(const Progress& p, std::string& why) {
  if (!p.wrote()) {
    // Nothing to compare: the conversion goes on from where it says, as
    // a new one would.
    done_ = pending_end_ = s_.progress.from = p.from;
    return true;
  }
  FileStat st;
  if (TheDisk().LStat(s_.path, st) != 0 || !st.regular || st.id != p.output) {
    why = "the output it went to was taken up or replaced";
    return false;
  }
  if (st.size < p.length) {
    why = "the output it went to was cut";
    return false;
  }
  verify_fd_ = TheDisk().Open(s_.path, O_RDONLY, 0);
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
    return 1;
  }
  TheDisk().Close(verify_fd_);
  verify_fd_ = -1;
  std::size_t n = got < 0 ? 0 : static_cast<std::size_t>(got);
  bool front =
      got >= 0 && entry.substr(0, n) == std::string_view(scratch_.data(), n);
  FileStat st;
  bool at_end = TheDisk().LStat(s_.path, st) == 0 && st.size == verify_at_ + n;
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

int Delivery::Record() {
  s_.progress.output = out_->id();
  s_.progress.length = out_->length();
  s_.progress.from = done_;
  if (int err = WriteProgress(s_.record, s_.record_tmp, s_.progress)) {
    record_failed_ = true;
    return err;
  }
  recorded_ = true;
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
  return committed_ >= s_.batch ? Flush() : 0;
}

int Delivery::Flush() {
  Discard();  // only whole entries go out
  if (pending_.empty()) return 0;
  const std::uint64_t before = done_;
  int err = Open();
  if (err == 0 && (!recorded_ || out_->id() != s_.progress.output)) {
    err = Record();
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
  pending_.clear();
  committed_ = 0;
  ends_.clear();
  pending_end_ = done_;
  return err;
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
  if (out_) return out_->Sync();
  // Resumed with nothing left to write: what was found must be on disk.
  return recorded_ ? SyncFile(s_.path) : 0;
}

}  // namespace dos
