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
#ifndef DELIVERY_H_
#define DELIVERY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk.h"
#include "durable.h"
#include "progress.h"
#include "text_append.h"

namespace dos {

class BbsLock;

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

  // Forgets what was added to Entry() since the last Commit.
  void Discard() { pending_.resize(committed_); }

  // Writes what is gathered, and gives the output's lock back. Returns 0
  // or an errno.
  int Flush();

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
  bool recorded() const { return recorded_; }

  // The write that failed was the progress record's, not the output's.
  bool record_failed() const { return record_failed_; }

  // The batch was not written as the output's lock could not be taken:
  // someone else held it for the whole wait, or it could not be made.
  bool lock_busy() const { return lock_busy_; }
  // A foreign lock older than the BBS's own wait was removed on the way.
  bool removed_stale_lock() const { return removed_stale_lock_; }
  bool lock_failed() const { return lock_failed_; }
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

  bool locked() const { return !s_.lock.empty(); }
  bool ResumeLocked(const Progress& p, std::string& why);
  int Verify(std::string_view entry, std::uint64_t end);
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
  std::size_t committed_ = 0;      // bytes of pending_ that are whole entries
  std::size_t written_ = 0;        // since the last writeback hint
  std::uint64_t pending_end_ = 0;  // input offset behind the pending ones
  // Where each pending entry ends, in pending_ and in the input.
  std::vector<std::pair<std::size_t, std::uint64_t>> ends_;
  std::uint64_t done_ = 0;
  bool recorded_ = false;
  bool record_failed_ = false;
  bool lock_busy_ = false;
  bool removed_stale_lock_ = false;
  bool lock_failed_ = false;
  std::unique_ptr<BbsLock> lock_;  // taken for each hold
  // The lock is held, out_ open: a hold's first batch was flushed and its
  // name checked, and the batches behind it are appended unflushed.
  bool holding_ = false;
  std::size_t held_ = 0;        // bytes written in this hold
  bool held_more_ = false;      // a batch behind the first one
  std::uint64_t checked_ = 0;   // input offset behind the checked batch
  bool lock_unsynced_ = false;  // the lock came and went since a flush
  int let_go_error_ = 0;        // of the take that LetGo ended
  std::optional<Expected> expected_;
  bool unsynced_ = false;  // a batch or a made name not flushed yet
  bool made_ = false;      // the last batch made its file, name flushed
  bool wrote_ = false;
  bool resumed_ = false;
  // Resuming: the output is read from verify_at_ and compared.
  int verify_fd_ = -1;
  std::uint64_t verify_at_ = 0;
  std::string doubt_;
  std::vector<char> scratch_;
};

}  // namespace dos

#endif  // DELIVERY_H_
