#include "aside_writer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base_name.h"
#include "durable.h"

namespace dos {

AsideWriter::AsideWriter(std::string path) : path_(std::move(path)) {}

void AsideWriter::Resume(Named named) {
  claim_ = Claim::kToCompare;
  named_ = named;
}

std::optional<AsideWriter::Named> AsideWriter::Reclaim(AsideCompare& compare) {
  claim_ = Claim::kNone;
  std::string_view why;
  FileStat st;
  if (TheDisk().LStat(path_, st) != 0 || !st.regular || st.id != named_.id) {
    why = " was taken up or replaced";
  } else if (st.size < named_.length) {
    why = " was cut";
  } else if (compare.Start(path_, named_.length) != 0) {
    why = " cannot be read";
  } else {
    claim_ = Claim::kRecorded;
    return named_;
  }
  doubt_ = "the set-aside file " + BaseName(path_) + std::string(why);
  return std::nullopt;
}

int AsideWriter::Open() {
  if (out_) return 0;
  auto fresh = std::make_unique<TextAppender>();
  if (int err = fresh->Open(path_)) return err;
  if (recorded() && fresh->id() != named_.id) claim_ = Claim::kNone;
  out_ = std::move(fresh);
  return 0;
}

int AsideWriter::Ready(const std::string& record) {
  if (!out_->made()) {  // a file just made holds nothing but its name
    if (int err = out_->Sync()) return err;
  }
  if (ParentDir(path_) != ParentDir(record)) {
    if (int err = SyncParentDir(path_)) return err;
  }
  return 0;
}

void AsideWriter::Recorded() {
  claim_ = Claim::kRecorded;
  named_ = Named{out_->id(), out_->length()};
}

bool AsideWriter::Still() const {
  FileStat st;
  return TheDisk().LStat(path_, st) == 0 && st.id == out_->id();
}

int AsideWriter::Moved() {
  if (int err = Sync()) return err;
  out_.reset();
  claim_ = Claim::kNone;
  return Open();
}

AsideWriter::Written AsideWriter::Append(std::span<AsideMessage> messages,
                                         AsideSource& source) {
  buf_.clear();
  std::size_t in_buf = 0;  // the message whose bytes begin buf_
  auto stop = [&](Written stopped, std::size_t at) {
    stopped.at = at;
    // Moved away too: its front may stand in the moved file, which the
    // operator may feed back, and it goes again whole.
    Unwritten(messages[at]);
    buf_.clear();
    return stopped;
  };
  dirty_ = true;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    AsideMessage& a = messages[i];
    a.at = out_->length() + buf_.size();
    a.placed = true;
    if (buf_.empty()) in_buf = i;
    const std::uint64_t size = a.size();
    for (std::uint64_t at = 0; at < size;) {
      std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(kAsidePiece, size - at));
      std::size_t old = buf_.size();
      buf_.resize(old + n);
      if (int err = source.Filed(a, at, buf_.data() + old, n)) {
        buf_.resize(old);
        return stop({Stop::kRead, err}, buf_.empty() ? i : in_buf);
      }
      at += n;
      if (buf_.size() >= kAsidePiece) {
        if (Written out = AppendPiece(); out.stop != Stop::kNone) {
          return stop(out, in_buf);
        }
        in_buf = i;
      }
    }
  }
  if (!buf_.empty()) {
    if (Written out = AppendPiece(); out.stop != Stop::kNone) {
      return stop(out, in_buf);
    }
  }
  if (buf_.capacity() > 2 * kAsidePiece) std::string().swap(buf_);
  return Written();
}

// Appends buf_, and empties it, when the file's name still leads to the
// file open. A file moved away goes with what was in it, and what is
// appended after would be lost with a copy of it (sed -i).
AsideWriter::Written AsideWriter::AppendPiece() {
  if (!Still()) return Written{Stop::kMovedAway};
  int err = out_->Append(buf_);
  // As for the output: the flush at the end finds most of it there.
  written_ += err == 0 ? buf_.size() : 0;
  if (written_ >= kWriteback) {
    out_->StartWriteback();
    written_ = 0;
  }
  buf_.clear();
  return err == 0 ? Written() : Written{Stop::kWrite, err};
}

void AsideWriter::Unwritten(AsideMessage& a) {
  if (!out_) return;
  if (a.placed) out_->CutBack(a.at);
  a.at = out_->length();
  a.placed = true;
}

void AsideWriter::CutBack(std::uint64_t length) {
  if (!recorded()) return;
  if (out_) {
    if (out_->length() <= length) return;
    out_->CutBack(length);
  } else {
    FileStat st;
    if (TheDisk().LStat(path_, st) != 0 || st.size <= length) return;
    CutSafe(path_, length);
  }
  dirty_ = true;
}

int AsideWriter::CutFront(std::uint64_t at) {
  if (int err = CutSafe(path_, at)) return err;
  dirty_ = true;
  return 0;
}

void AsideWriter::Foreign() {
  doubt_ = "the set-aside file " + BaseName(path_) +
           " holds what this program did not write";
  claim_ = Claim::kNone;
}

int AsideWriter::Sync() {
  int err = out_ ? out_->Sync() : SyncFile(path_);
  if (err == 0) dirty_ = false;
  return err;
}

}  // namespace dos
