// Appending one message that the mail server hands over to a mail
// exchange file, exactly once and whole, whatever kills, power cuts and
// retries of the same delivery come between.
//
// bbspost and rebound take up the file (a rename, then they read it to
// its end and convert a last message without end line as it stands), so
// nothing but whole messages may ever stand under its name. The message
// therefore goes into a file under a name beside it, and only once it is
// flushed does that file take the name:
//
//   FILE -> .file.old.<tag>           (rename)
//   .file.new.<tag>: made, the old bytes and the message written, fsync
//   .file.sent.<day>.<tag>            (made: the delivery is done)
//   .file.new.<tag> -> FILE           (rename, no replace)
//   .file.old.<tag> removed; fsync dir
//
// A file that is not there is made as .file.new.<tag> alone. One larger
// than copy_most is not copied: it is hidden as .file.in.<length>.<tag>,
// the directory flushed (else a power cut could bring it back under its
// name with a part of the message), the message appended and flushed,
// and it takes its name back. The next delivery, under the same lock,
// gives back what a killed one left: where its delivery is done, as its
// mark tells, the file made (the old one removed) or the hidden one
// whole; else the old one, or the hidden one cut back to <length>. The marks
// are the journal of deliveries, keyed by tag (the mail server's queue id and
// the recipient, see bbsdeliver.cc); one found means the message stands in the
// file, or stood there before bbspost took it up, and the retry is not appended
// again. A directory keeps the order of its changes through a power cut (see
// sim_disk.h), so the mark stands wherever the name given back does.
//
// A delivery that ends cleanly (nothing of it left beside the file) removes
// its lock file .file.deliver.lock last; one killed or stopped before leaves
// it. So the next delivery reads the directory, gives back what it finds
// and reads the marks only where the lock file stood, and once a day to
// remove the marks older than TheDeliverPolicy().keep_days (the day's mark
// .file.sent.<day>.swept says it is done). Else it looks up its own mark by
// name, for each day the sweeps keep: its cost does not grow with the marks.
#ifndef DELIVER_ONCE_H_
#define DELIVER_ONCE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

struct DeliverPolicy {
  // How long a delivery waits for the one before it: longer than one
  // append of a large message, well below the mail server's patience.
  std::chrono::milliseconds wait{5000};
  std::chrono::milliseconds poll{100};
  // Longer than a mail server keeps retrying a message (Postfix: 5 days).
  int keep_days = 8;
  // A file up to this size, as between two runs of bbspost, is copied
  // with the message into a new one; a larger one has it appended while
  // it is hidden, which costs a flush more.
  std::uint64_t copy_most = 1 << 20;
};
DeliverPolicy& TheDeliverPolicy();

struct Delivered {
  bool already = false;  // the journal held it: nothing appended
};

// Appends bytes, one whole message ended by its end line, to the mail
// exchange file at path, once for tag (letters and digits). 0 when the
// message stands in the file, flushed, by this call or an earlier one;
// else an errno, with a one-line reason in *why, and the file as before
// (EAGAIN: another delivery held the lock for the whole wait, or a hidden
// file cannot be given back yet).
int DeliverOnce(const std::string& path, std::string_view tag,
                std::string_view bytes, Delivered* done, std::string* why);

// A file that a delivery killed before its end left hidden beside the
// mail exchange file, with the mail that the next delivery gives back
// under the file's name: the whole file, or its first bytes.
struct LeftHidden {
  std::string path;
  std::uint64_t length = 0;  // of what goes back, when cut
  bool cut = false;          // only its first length bytes go back
};

// What stands hidden beside the mail exchange file at path and goes back
// with the next delivery (a file that it removes is left out), into left;
// 0, or an errno. A delivery at work holds the lock at DeliverLockOf(path)
// (flock) meanwhile, and its files are its own.
int LookAtHidden(const std::string& path, std::vector<LeftHidden>& left);
std::string DeliverLockOf(const std::string& path);

}  // namespace dos

#endif  // DELIVER_ONCE_H_
