// Where the entries of one conversion go: appended to an output file, each
// exactly once, even across a run that was killed or lost power.
//
// Entries are gathered and written in batches of whole entries. Before the
// first write the conversion's progress record is made durable (see
// progress.h). A conversion that resumes the record of an interrupted run
// compares the entries it derives again with the bytes the output holds
// behind the recorded length: entries that stand there whole are passed
// over, the front part of one is cut off, and writing goes on from there.
//
// An output that a BBS takes up (see bbs_lock.h) is written under its
// lock, the record written before it is taken. One take holds the batches
// of up to TheLockPolicy().hold bytes: the first is written and flushed,
// and the name must then still lead to the file written, or the BBS
// deleted it in its end gap unread and the batch goes again into a new
// one; the others are appended as they come, and the last is flushed.
// Before the lock goes, a note beside the record says how far the output
// holds the entries, for a run that finds the output taken up after a
// kill. A run that finds it so writes on from there: the BBS has taken
// what stood in it.
//
// An entry that outgrows TheEntryPiece() goes out in pieces as it is built,
// so that memory stays bounded whatever its size. Its pieces go into one
// file under one hold of the lock, directly one behind the other; records
// and notes name the output only up to its start, and a resuming run
// compares it a piece at a time. An entry in pieces that is not finished
// is cut off again, and one that cannot be continued where its front
// stands fails, to be written whole by the next run.
//
// A message that cannot be converted is set aside in the same batches:
// its bytes, as the caller still has them or read again from the input
// (aside_source.h), go to the set-aside file (set_aside.h, written as
// aside_writer.h says) before the batch's entries go to the output, and
// both are on disk before a record or note moves past them. The record names
// both files, so that a resuming run compares each with what it derives again.
// The inputs of one base name share their set-aside file: a conversion
// takes its turn on it (see run_lock.h) at its first look at the file and
// keeps it to its end, so that one run at a time appends to it and cuts
// back only what it wrote itself. The file is looked up by name before
// each batch's messages go to it, and after: one that was moved away (the
// operator's road back) keeps what went into it, and the messages behind
// go to a new one, which a record names first.
#ifndef DELIVERY_H_
#define DELIVERY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aside_compare.h"
#include "aside_source.h"
#include "aside_turn.h"
#include "aside_writer.h"
#include "base_name.h"
#include "disk.h"
#include "lock_hold.h"
#include "output_compare.h"
#include "progress.h"
#include "run_lock.h"
#include "set_aside.h"
#include "text_append.h"
#include "write_failure.h"

namespace dos {

// The bytes of an entry gathered before it goes out in pieces; tests make
// it small.
std::size_t& TheEntryPiece();

struct DeliverySetup {
  std::string path;                // the output file
  int unusable = 0;                // why it cannot be written, told before
  std::string_view head;           // what every entry begins with
  bool reopen = false;             // open by name for each batch, not once
  std::size_t batch = 256 * 1024;  // bytes gathered before a write
  std::string record;              // where the progress record goes
  std::string record_tmp;          // and where it is written first
  std::string handed;              // the note of the batches handed over
  std::string lock;                // the BBS's lock of the output; none: ""
  std::string work;                // the input, read again to set aside
  std::string aside;               // the set-aside file; none: ""
  Progress progress;               // its input, key and from, as far as known
};

class Delivery {
 public:
  explicit Delivery(DeliverySetup setup);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Goes on with the conversion that an interrupted run recorded in p.
  // False, with why set, when the output is no longer the one recorded:
  // the entries are then written anew. A record under which nothing was
  // written only says where to go on.
  bool Resume(const Progress& p, std::string& why);

  // Opens the output, creating it, for the next batch: once, or by name
  // for each batch with reopen. Called before anything is put, it opens
  // it at the start. Returns 0 or an errno.
  int Open();

  // The buffer the next entry is built in, behind the gathered ones.
  std::string& Entry() { return pending_; }

  // Takes what was added to Entry() since the last Commit or Discard as
  // the entry of the message that ends at end in the input (it begins
  // where the last one ended). Returns 0 or the errno of a failed write;
  // the entries of the failed batch are then not in the output.
  int Commit(std::uint64_t end);

  // Called as Entry() grows: an entry that outgrows TheEntryPiece() goes
  // out in pieces. A failure is returned by the next Commit, which then
  // writes nothing of the entry.
  void Grow() {
    if (pending_.size() - committed_ >= TheEntryPiece()) Spill();
  }

  // Forgets what was added to Entry() since the last Commit, and cuts off
  // what of it went out in pieces.
  void Discard();

  // Takes the message from begin up to end in the input, behind the last
  // entry, as one to set aside, for why; ended: it ends with its end line,
  // else it gets one. bytes are what the caller still has of its bytes in
  // the input: all (the input is not read again for them), or a last
  // part. Returns 0 or the errno of a failed write, as Commit.
  int SetAside(std::uint64_t begin, std::uint64_t end, bool ended, AsideWhy why,
               std::string_view bytes = {});

  // The input, to read again.
  const std::string& work() const { return s_.work; }

  // There is a set-aside file to set messages aside in.
  bool can_set_aside() const { return !s_.aside.empty(); }

  // What the write that failed with err was of.
  WriteFailure Failure(int err) const;

  // A write of a message to set aside failed: what the line about it
  // says, err told as its cause.
  std::string aside_failure(int err) const;

  // The messages set aside, up to done().
  const AsideTally& tally() const { return tally_; }

  // The set-aside file could not be told apart from what others wrote;
  // messages set aside may stand twice. Empty when all went well.
  const std::string& aside_doubt() const { return aside_.doubt(); }

  // Writes what is gathered, and gives the output's lock back. Returns 0
  // or an errno.
  int Flush();

  // The message up to end in the input went out another way than into
  // the output, by the converter itself (handed to a command, see
  // hand_off.h), once all put before it was written (Flush): the record
  // moves behind it, on disk before this returns, so that a run that goes
  // on after a crash begins behind it. Only for a conversion that writes
  // no entries. Returns 0 or an errno (Failure tells of what).
  int Passed(std::uint64_t end);

  // Gives the output's lock back now, when a take holds it, before the
  // conversion may wait for something else: the entries gathered go out
  // under the next take. A failure is returned by the next Commit or
  // Flush, which then writes nothing.
  void LetGo();

  // Flushes the output to disk. Returns 0 or an errno.
  int Sync();

  // Where in the input the mail begins whose entries are not yet in the
  // output (written, or found there when resuming).
  std::uint64_t done() const { return done_; }

  // A progress record stands for this conversion.
  bool recorded() const { return recorded_ || aside_.recorded() || passed_; }

  // A foreign lock older than the BBS's own wait was removed on the way.
  bool removed_stale_lock() const { return hold_.removed_stale(); }
  const std::string& lock() const { return s_.lock; }

  // The name of the progress record, for the lines that tell of it.
  std::string record_name() const { return BaseName(s_.record); }

  // The output file could not be told apart from what others wrote;
  // entries may stand twice. Empty when all went well.
  const std::string& doubt() const { return doubt_; }

 private:
  // What the output is to be at the next batch: the file and its length
  // as the last record or batch left them.
  struct Expected {
    FileId id;
    std::uint64_t length = 0;
  };

  // What a batch holds, in the order of the input: entries, and messages
  // to set aside. When resuming, one may be found in its file already
  // behind one that is not: it is then only passed over.
  struct Item {
    std::uint64_t end = 0;  // where its message ends in the input
    std::size_t stop = 0;   // an entry: where it ends in pending_
    int aside = -1;         // a message to set aside: in asides_
    bool present = false;   // found in its file when resuming
    std::uint64_t at = 0;   // present: where it begins in its file
    bool piece = false;     // an entry's piece: its message goes on

    // An entry that ends at stop in pending_, of the message that ends at
    // end in the input.
    static Item Entry(std::uint64_t end, std::size_t stop) {
      return Item{.end = end, .stop = stop};
    }
    // A piece of an entry whose message goes on behind end.
    static Item Piece(std::uint64_t end, std::size_t stop) {
      return Item{.end = end, .stop = stop, .piece = true};
    }
    // The message asides_[aside] to set aside, behind the entries that
    // end at stop.
    static Item ToSetAside(std::uint64_t end, std::size_t stop, int aside) {
      return Item{.end = end, .stop = stop, .aside = aside};
    }
    // One of those found at in its file when resuming.
    Item FoundAt(std::uint64_t at_in_file) const {
      Item found = *this;
      found.present = true;
      found.at = at_in_file;
      return found;
    }
  };
  using Aside = AsideMessage;

  bool locked() const { return !s_.lock.empty(); }
  void ResumeAside(const Progress& p);
  int TakeAsideTurn();
  int CompareAside();
  int AsideMoved();
  std::size_t ItemOf(std::size_t aside) const;
  using Written = AsideWriter::Written;
  using Stop = AsideWriter::Stop;
  int AsideStopped(std::size_t aside, std::size_t& limit, Written stopped);
  int MovedTooOften(std::size_t aside, std::size_t& limit);
  bool ResumeLocked(const Progress& p, std::string& why);
  int Verify(std::string_view entry, std::uint64_t end, bool piece = false);
  void Spill();
  void Pieced();
  void SettleEntry();
  void Appended();
  bool Continues() const;
  // Inside an entry in pieces: its front stands, its end does not yet.
  bool InEntry() const {
    return in_pieces_ == InPieces::kOpen ||
           (in_pieces_ == InPieces::kContinues && done_ < continues_end_);
  }
  bool Moved(std::uint64_t before) const {
    return done_ != before || piece_out_;
  }
  int CutOpen();
  std::uint64_t OursUpTo(const FileId& id, std::uint64_t length) const;
  int VerifyAside(Aside& a);
  std::size_t Gathered() const { return committed_ + aside_bytes_; }
  int WriteItems();
  int WriteEntries(std::size_t from, std::size_t to);
  int WriteAsides(std::size_t& limit);
  int RecordAside();
  void Settled(std::size_t done);
  std::uint64_t AsideLengthAt(std::uint64_t offset) const;
  AsideTally TallyAt(std::uint64_t offset) const;
  int WriteOneByOne();
  void Hint();
  int Record(const FileId& id, std::uint64_t length);
  int Write(bool last);
  int FlushUnlocked();
  int FlushLocked();
  int AppendHeld();
  int EndHold();
  int Prepare();
  int Batch();
  int WriteBatch();
  void Note();

  DeliverySetup s_;
  std::unique_ptr<TextAppender> out_;  // the file of the last batch
  std::string pending_;
  std::size_t committed_ = 0;  // bytes of pending_ that are whole entries
  // The entries of pending_ being written: from out_from_ up to out_to_.
  std::size_t out_from_ = 0, out_to_ = 0;
  std::string_view Outgoing() const {
    return std::string_view(pending_).substr(out_from_, out_to_ - out_from_);
  }
  std::size_t written_ = 0;        // since the last writeback hint
  std::uint64_t pending_end_ = 0;  // input offset behind the pending ones
  // Where each pending entry ends, in pending_ and in the input.
  std::vector<std::pair<std::size_t, std::uint64_t>> ends_;
  std::uint64_t done_ = 0;
  bool recorded_ = false;
  bool passed_ = false;  // a record moved behind messages gone another way
  bool record_failed_ = false;
  // The BBS's lock, taken for each hold; while it is held, out_ is open.
  LockHold hold_;
  std::optional<Expected> expected_;
  bool unsynced_ = false;  // a batch or a made name not flushed yet
  bool made_ = false;      // the last batch made its file, name flushed
  bool wrote_ = false;
  bool resumed_ = false;
  OutputCompare compare_;  // resuming: the output's bytes, compared
  std::string doubt_;

  // An entry in pieces: its front stands in the output open_file_, from
  // open_at_ for open_len_ bytes, written or found when resuming.
  enum class InPieces {
    kNone,
    kOpen,       // its pieces go on
    kContinues,  // its last part is gathered, to go behind its front
    // A piece compared was not there: what is, is told when the entry
    // ends.
    kUnsure,
  };
  InPieces in_pieces_ = InPieces::kNone;
  std::uint64_t continues_end_ = 0;  // where its message ends in the input
  FileId open_file_;
  std::uint64_t open_at_ = 0;
  std::uint64_t open_len_ = 0;
  int open_error_ = 0;      // a piece failed: the entry is not written
  int cut_error_ = 0;       // a front that could not be cut off: no more writes
  bool piece_out_ = false;  // the batch's piece was appended
  std::size_t piece_size_ = 0;

  // The side of the set-aside file.
  AsideTurn aside_turn_;     // held from the first look at it to the end
  AsideWriter aside_;        // the file open, what the record says of it
  std::vector<Item> items_;  // of the batch gathered
  std::vector<Aside> asides_;
  std::uint64_t aside_bytes_ = 0;  // of the messages gathered
  AsideTally tally_;               // of the messages before done_
  std::uint64_t aside_done_ = 0;   // its length behind those before done_
  AsideSource source_;             // their bytes, from the input or the caller
  AsideCompare aside_compare_;     // resuming: the set-aside file, compared
  std::string aside_failure_;
};

}  // namespace dos

#endif  // DELIVERY_H_
