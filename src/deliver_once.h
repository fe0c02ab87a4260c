// Appending one message that the mail server hands over to a mail
// exchange file, exactly once and whole, whatever kills, power cuts and
// retries of the same delivery come between.
//
// bbspost and rebound take up the file (a rename, then they read it to
// its end and convert a last message without end line as it stands), so
// nothing but whole messages may ever stand under its name. The message
// is therefore appended while the file is hidden under a name beside it,
// which records where the append began, and only once it is flushed does
// the file take its name again:
//
//   FILE -> .file.in.<length>.<tag>   (rename; fsync dir)
//   append the message, fsync
//   .file.sent.<day>.<tag>            (made: the delivery is done)
//   .file.in.<length>.<tag> -> FILE   (rename, no replace; fsync dir)
//
// A file that is not there is made as .file.new.<tag>. The next
// delivery, under the same lock, gives back a hidden file that a killed
// one left: cut back to <length> unless its delivery is done, as its
// mark tells. The marks are the journal of deliveries, keyed by tag (the
// mail server's queue id and the recipient, see bbsdeliver.cc); one
// found means the message stands in the file, or stood there before
// bbspost took it up, and the retry is not appended again. A directory
// keeps the order of its changes through a power cut (see sim_disk.h),
// so the mark stands wherever the name given back does. Marks older than
// TheDeliverPolicy().keep_days are removed.
#ifndef DELIVER_ONCE_H_
#define DELIVER_ONCE_H_

#include <chrono>
#include <string>
#include <string_view>

namespace dos {

struct DeliverPolicy {
  // How long a delivery waits for the one before it: longer than one
  // append of a large message, well below the mail server's patience.
  std::chrono::milliseconds wait{5000};
  std::chrono::milliseconds poll{100};
  // Longer than a mail server keeps retrying a message (Postfix: 5 days).
  int keep_days = 8;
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

}  // namespace dos

#endif  // DELIVER_ONCE_H_
