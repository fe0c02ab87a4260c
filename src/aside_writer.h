// The set-aside file as a conversion writes it (see delivery.h): opened
// once, made when missing; appended to a piece at a time, each piece only
// while the file's name still leads to the file open, as the operator's
// road back moves it away; flushed before a record moves past what went
// in; and cut back only behind a length that a record names, so that what
// others put in it stays. The caller holds the turn on it (aside_turn.h)
// and writes the record; this keeps what the record may say of the file.
#ifndef ASIDE_WRITER_H_
#define ASIDE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "aside_compare.h"
#include "aside_source.h"
#include "disk.h"
#include "text_append.h"

namespace dos {

class AsideWriter {
 public:
  // path: the set-aside file.
  explicit AsideWriter(std::string path);
  AsideWriter(const AsideWriter&) = delete;
  AsideWriter& operator=(const AsideWriter&) = delete;

  // The file and its length as a record names them.
  struct Named {
    FileId id;
    std::uint64_t length = 0;
  };

  // What the record says of the file.
  enum class Claim {
    kNone,       // nothing of ours is known in it: it is never cut back
    kToCompare,  // resuming: a record names it, looked at in the turn
    kRecorded,   // the record names it: behind its length stands ours
  };
  bool to_compare() const { return claim_ == Claim::kToCompare; }
  bool recorded() const { return claim_ == Claim::kRecorded; }

  // Resuming: the record names the file as named.
  void Resume(Named named);
  // In the turn: the file of the record, when its name still leads to it
  // and it is no shorter, is compared by compare from the record's
  // length on, and recorded: it is returned. Else nothing, and the doubt
  // says why.
  std::optional<Named> Reclaim(AsideCompare& compare);

  // Opens the file for the messages of this conversion, once: made when
  // missing, Ctrl-Z bytes at its end removed. A message may begin with
  // anything, so nothing else is cut. A file other than the one recorded
  // holds nothing of ours. Returns 0 or an errno.
  int Open();
  bool open() const { return out_ != nullptr; }
  // The file open: which, and how long.
  const FileId& id() const { return out_->id(); }
  std::uint64_t length() const { return out_->length(); }

  // Before a record names the file open: its name, length and data as a
  // power cut leaves them. The flush of the directory of record, the
  // record's path, is the record's own. Returns 0 or an errno.
  int Ready(const std::string& record);
  // The record names the file open now, at its length.
  void Recorded();

  // The file's name still leads to the file open.
  bool Still() const;
  // The file was moved away from its name, or replaced, since it was
  // opened: the operator's road back. What went into it goes with it,
  // flushed, and the file at the name now is opened, made when missing:
  // nothing of ours is in it. Returns 0 or an errno.
  int Moved();

  // How an Append ended.
  enum class Stop {
    kNone,       // all stand whole
    kRead,       // the input could not be read
    kWrite,      // the file could not be written
    kMovedAway,  // the file was moved away from its name
  };
  struct Written {
    Stop stop = Stop::kNone;
    int err = 0;         // of a read or write
    std::size_t at = 0;  // the message of the stop
  };
  // Appends messages, their bytes from source, to the file open, gathered
  // into pieces of about kAsidePiece. A failed read or write stops at the
  // first message that does not stand whole, Unwritten. A file moved
  // away stops at the message from which on they are to go again, to
  // the file at the name, Unwritten too, so that no front of it stays in
  // the moved file; what went before stays there.
  Written Append(std::span<AsideMessage> messages, AsideSource& source);
  // The message a does not stand in the file open: it is cut back to its
  // start, where that is known, and a begins at its end.
  void Unwritten(AsideMessage& a);
  // Cuts the file back to length, when it holds more and the record names
  // it: what others put in it stays.
  void CutBack(std::uint64_t length);
  // Resuming: cuts the front part of a message that a killed write left
  // at the end off, at at. Returns 0 or an errno.
  int CutFront(std::uint64_t at);
  // Resuming found messages of a killed run in it, which that run may
  // have left unflushed.
  void Found() { dirty_ = true; }
  // Resuming found what this program did not write behind ours: ours go
  // behind that, and nothing of ours is known in it any more.
  void Foreign();

  // Flushes what was written to it, cut off it or found in it since its
  // last flush: 0 or an errno.
  int Flush() { return dirty_ ? Sync() : 0; }

  // It could not be told apart from what others wrote; messages set
  // aside may stand twice. Empty when all went well.
  const std::string& doubt() const { return doubt_; }

 private:
  int Sync();
  Written AppendPiece();

  std::string path_;
  Claim claim_ = Claim::kNone;
  Named named_;  // recorded, or to compare: as the record names it
  std::unique_ptr<TextAppender> out_;
  bool dirty_ = false;       // written, cut or found since its last flush
  std::size_t written_ = 0;  // since its last writeback hint
  std::string buf_;          // bytes on their way there
  std::string doubt_;
};

}  // namespace dos

#endif  // ASIDE_WRITER_H_
