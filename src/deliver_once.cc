#include "deliver_once.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "ascii.h"
#include "base_name.h"
#include "disk.h"
#include "durable.h"
#include "run_lock.h"

namespace dos {

DeliverPolicy& TheDeliverPolicy() {
  static DeliverPolicy policy;
  return policy;
}

namespace {

constexpr std::int64_t kDayNs = std::int64_t{86400} * 1000000000;

// The names beside the file, made from its name in lower case as bbspost
// makes its own, so that they never meet a file of the station's.
struct Names {
  std::string file, dir, lock;
  std::string in;    // + "<length>.<tag>"
  std::string made;  // + "<tag>": one made for the message
  std::string old;   // + "<tag>": the file, copied into the one made
  std::string sent;  // + "<day>.<tag>"
};

Names NamesOf(const std::string& path) {
  Names n;
  n.file = path;
  n.dir = ParentDir(path);
  std::string base = ".";
  for (char c : BaseName(path)) base += LowerAscii(c);
  std::string at = n.dir + "/" + base;
  n.lock = at + ".deliver.lock";
  n.in = at + ".in.";
  n.made = at + ".new.";
  n.old = at + ".old.";
  n.sent = at + ".sent.";
  return n;
}

std::string Reason(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// A hidden file: where its delivery's append began, and its tag.
struct Hidden {
  std::string name;  // in the directory
  std::uint64_t length = 0;
  std::string tag;
  bool made = false;  // no file stood there: one made for the message
  bool old = false;   // the file as it stood, copied into the one made
};

// What the directory holds of ours: hidden files, and the marks by tag
// with the day they were made.
struct Listing {
  std::vector<Hidden> hidden;
  std::vector<std::pair<std::string, std::int64_t>> marks;  // name, day
  std::set<std::string, std::less<>> done;                  // tags
};

bool ParseNumber(std::string_view s, std::int64_t& n) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && n >= 0;
}

int ListOurs(const Names& n, Listing& l) {
  std::vector<std::string> names;
  if (TheDisk().List(n.dir, names) != 0) return errno;
  std::string in = BaseName(n.in), made = BaseName(n.made),
              old = BaseName(n.old), sent = BaseName(n.sent);
  std::vector<Hidden> olds;
  for (const std::string& name : names) {
    std::string_view rest = name;
    if (rest.starts_with(made)) {
      l.hidden.push_back(
          {name, 0, std::string(rest.substr(made.size())), true, false});
      continue;
    }
    if (rest.starts_with(old)) {
      olds.push_back(
          {name, 0, std::string(rest.substr(old.size())), false, true});
      continue;
    }
    bool hidden = rest.starts_with(in), mark = rest.starts_with(sent);
    if (!hidden && !mark) continue;
    rest.remove_prefix(hidden ? in.size() : sent.size());
    std::size_t dot = rest.find('.');
    std::int64_t number;
    if (dot == std::string_view::npos ||
        !ParseNumber(rest.substr(0, dot), number)) {
      continue;  // not one we made
    }
    std::string tag(rest.substr(dot + 1));
    if (hidden) {
      l.hidden.push_back({name, static_cast<std::uint64_t>(number), tag});
    } else {
      l.marks.emplace_back(name, number);
      l.done.insert(tag);
    }
  }
  // A file as it stood goes after the one made from it.
  l.hidden.insert(l.hidden.end(), olds.begin(), olds.end());
  return 0;
}

// What the next delivery does with a hidden file, by whether its own
// delivery is done: the file as it stood goes back unless the one made
// from it holds its bytes; one made for the message goes back only with
// it; a large file hidden for an append goes back whole, or cut back to
// where the append began.
enum class Back { kNothing, kWhole, kCut };

Back WhatGoesBack(const Hidden& h, bool done) {
  if (h.old ? done : h.made && !done) return Back::kNothing;
  return !done && !h.old && !h.made ? Back::kCut : Back::kWhole;
}

// The name of the day's mark that its sweep of old marks is done: a mark
// whose tag no delivery's can be, swept as the others are.
constexpr std::string_view kSwept = "swept";

class Delivery {
 public:
  Delivery(const std::string& path, std::string* why)
      : n_(NamesOf(path)), why_(why) {}
  // A delivery that did not end cleanly leaves its lock file, so that the
  // next one looks for what it left (Run).
  ~Delivery() { lock_.Leave(); }

  int Run(std::string_view tag, std::string_view bytes, Delivered* done);

 private:
  int Lock();
  int GiveBack(const Hidden& h, bool done);
  int Hide(std::string_view tag, std::string& hidden, std::uint64_t& length,
           bool& made);
  int Append(const Hidden& h, std::string_view bytes);
  int Undo(const Hidden& h);
  int Settle(std::string_view tag, bool& done);
  void Clean();
  int Marked(std::string_view tag, bool& marked);
  void Sweep() const;
  int Fail(const std::string& what, int err) {
    *why_ = Reason(what, err);
    return err;
  }
  std::string At(const std::string& name) const { return n_.dir + "/" + name; }
  std::string Mark(std::int64_t day, std::string_view tag) const {
    return n_.sent + std::to_string(day) + "." + std::string(tag);
  }

  int Copy(int to);

  Names n_;
  std::string* why_;
  std::string copy_from_;  // the file as it stood, when copied
  unsigned mode_ = 0;      // and its permission bits
  RunLock lock_;
  Listing listing_;
  std::int64_t today_ = 0;
  bool sweep_to_mark_ = false;  // the old marks swept: the day's mark waits
};

// One delivery at a time: a killed one's lock dies with it.
int Delivery::Lock() {
  const DeliverPolicy& p = TheDeliverPolicy();
  for (std::chrono::milliseconds waited{0};; waited += p.poll) {
    int err = lock_.Take(n_.lock, std::chrono::milliseconds{0});
    if (err == 0) return 0;
    if (err != EWOULDBLOCK) return Fail("cannot lock " + n_.lock, err);
    if (waited >= p.wait) {
      *why_ = n_.file + ": another delivery held " + BaseName(n_.lock) +
              " for " + std::to_string(p.wait.count() / 1000) + " s";
      return EAGAIN;
    }
    TheDisk().Pause(p.poll);
  }
}

// Puts back under the file's name what a killed delivery left hidden: as
// it was before the append unless that delivery is done.
int Delivery::GiveBack(const Hidden& h, bool done) {
  std::string hidden = At(h.name);
  const Back back = WhatGoesBack(h, done);
  if (h.old && back == Back::kNothing) {
    // Its bytes stand in the one made, under the name or given back first.
    if (TheDisk().Unlink(hidden) != 0 && errno != ENOENT) {
      return Fail("cannot remove " + hidden, errno);
    }
    return 0;
  }
  int fd = OpenSafe(hidden, O_WRONLY);
  if (fd < 0) return Fail("cannot open " + hidden, errno);
  FileStat st;
  int err = TheDisk().Stat(fd, st) == 0 ? 0 : errno;
  // A file as it stood was never written to.
  bool cut = err == 0 && !done && !h.old && st.size > h.length;
  if (cut &&
      (TheDisk().Truncate(fd, h.length) != 0 || TheDisk().Sync(fd) != 0)) {
    err = errno;
  }
  TheDisk().Close(fd);
  if (err != 0) return Fail("cannot cut back " + hidden, err);
  if (back == Back::kNothing) {
    // Nothing stood there before: nothing to give back.
    if (TheDisk().Unlink(hidden) != 0)
      return Fail("cannot remove " + hidden, errno);
  } else if (TheDisk().RenameNoReplace(hidden, n_.file) != 0) {
    if (errno != EEXIST) return Fail("cannot rename " + hidden, errno);
    // A file took the name meanwhile (a rest bbspost gave back, a mended
    // file): this one waits until bbspost has taken that up.
    *why_ = n_.file + ": stands again beside " + hidden +
            ", which goes back once bbspost has taken it up";
    return EAGAIN;
  }
  if (int err = SyncParentDir(n_.file))
    return Fail("cannot flush " + n_.dir, err);
  return 0;
}

// Takes the file away from its name, under one that says where the append
// begins; made there when missing.
int Delivery::Hide(std::string_view tag, std::string& hidden,
                   std::uint64_t& length, bool& made) {
  auto name = [&](std::uint64_t at) {
    return n_.in + std::to_string(at) + "." + std::string(tag);
  };
  FileStat before;
  int fd = OpenSafe(n_.file, O_RDONLY);
  if (fd < 0 && errno != ENOENT) return Fail("cannot open " + n_.file, errno);
  int err = fd >= 0 && TheDisk().Stat(fd, before) != 0 ? errno : 0;
  if (fd >= 0) TheDisk().Close(fd);
  if (err != 0) return Fail("cannot open " + n_.file, err);
  if (fd >= 0 && before.size <= TheDeliverPolicy().copy_most) {
    // Small, as between two runs of bbspost: copied into a new file with
    // the message, so that nothing is ever written into the file itself
    // and no flush is needed before the write.
    copy_from_ = n_.old + std::string(tag);
    if (TheDisk().Rename(n_.file, copy_from_) != 0) {
      copy_from_.clear();
      if (errno != ENOENT) return Fail("cannot take " + n_.file, errno);
    } else {
      mode_ = before.mode;
    }
  } else if (fd >= 0) {
    length = before.size;
    hidden = name(length);
    if (TheDisk().Rename(n_.file, hidden) == 0) {
      // Another writer may have changed it between the look and the
      // rename: the name must say where this append begins.
      FileStat st;
      if (TheDisk().LStat(hidden, st) != 0)
        return Fail("cannot look at " + hidden, errno);
      if (st.size != length) {
        std::string again = name(st.size);
        if (TheDisk().Rename(hidden, again) != 0)
          return Fail("cannot rename " + hidden, errno);
        hidden = again;
        length = st.size;
      }
      if (int e = SyncParentDir(n_.file))
        return Fail("cannot flush " + n_.dir, e);
      return 0;
    }
    if (errno != ENOENT) return Fail("cannot take " + n_.file, errno);
    // Taken up by bbspost or rebound right now: a new file.
  }
  length = 0;
  made = true;
  hidden = n_.made + std::string(tag);
  fd = CreateFresh(hidden, 0660);
  if (fd < 0) return Fail("cannot make " + hidden, errno);
  TheDisk().Close(fd);
  return 0;
}

// Writes what the file held before into the one made for the message.
int Delivery::Copy(int to) {
  int from = OpenSafe(copy_from_, O_RDONLY);
  if (from < 0) return errno;
  std::string buf(64 * 1024, '\0');
  int err = 0;
  for (std::uint64_t at = 0; err == 0;) {
    std::int64_t n = ReadFully(from, buf.data(), buf.size(), at);
    if (n < 0) err = errno;
    if (n <= 0) break;
    err = WriteFully(to, buf.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  TheDisk().Close(from);
  if (err == 0 && TheDisk().Chmod(to, mode_) != 0) err = errno;
  return err;
}

int Delivery::Append(const Hidden& h, std::string_view bytes) {
  std::string hidden = At(h.name);
  int fd = OpenSafe(hidden, O_WRONLY | O_APPEND);
  if (fd < 0) return Fail("cannot open " + hidden, errno);
  int err = copy_from_.empty() ? 0 : Copy(fd);
  if (err == 0) err = WriteFully(fd, bytes.data(), bytes.size());
  if (err == 0 && TheDisk().Sync(fd) != 0) err = errno;
  TheDisk().Close(fd);
  if (err == 0) return 0;
  std::string what = err == ENOSPC ? "disk full" : "cannot write";
  Fail(n_.file + ": " + what + " (" + std::to_string(bytes.size()) + " bytes)",
       err);
  if (Undo(h) != 0) {
    *why_ += "; the next delivery cuts it back";
  } else {
    lock_.Release();  // nothing left beside the file
  }
  return err;
}

// After a failure: the file as it was, under its name.
int Delivery::Undo(const Hidden& h) {
  std::string kept = *why_;
  int err = GiveBack(h, /*done=*/false);
  if (err == 0 && !copy_from_.empty()) {
    Hidden old{BaseName(copy_from_), 0, h.tag, false, true};
    err = GiveBack(old, /*done=*/false);
  }
  *why_ = kept;
  return err;
}

// Removes the marks older than the mail server's retries can come.
void Delivery::Sweep() const {
  for (const auto& [name, day] : listing_.marks) {
    if (day + TheDeliverPolicy().keep_days < today_) {
      TheDisk().Unlink(At(name));
    }
  }
}

// Whether the journal holds a mark of tag: of a day that the sweeps keep,
// or of one up to as many days ahead, from before a clock was set back.
int Delivery::Marked(std::string_view tag, bool& marked) {
  int keep = TheDeliverPolicy().keep_days;
  marked = false;
  for (std::int64_t day = today_ - keep; day <= today_ + keep; ++day) {
    FileStat st;
    if (TheDisk().LStat(Mark(day, tag), st) == 0) {
      marked = true;
      return 0;
    }
    if (errno != ENOENT) return Fail("cannot look at " + Mark(day, tag), errno);
  }
  return 0;
}

// What the directory holds of ours, settled before the delivery: done tells
// whether the journal holds tag. A delivery that ends cleanly removes its
// lock file, last, so one found standing was left by a delivery killed or
// stopped with its files beside the file (or brought back by a power cut,
// which keeps the directory's changes in order, with them): only then is
// the directory read and what they left given back, and once a day, to
// sweep the old marks. Else the marks of tag are looked up by name, so a
// delivery costs the same whatever the number of marks.
int Delivery::Settle(std::string_view tag, bool& done) {
  FileStat st;
  bool swept = TheDisk().LStat(Mark(today_, kSwept), st) == 0;
  if (!lock_.found() && swept) return Marked(tag, done);
  if (int err = ListOurs(n_, listing_))
    return Fail("cannot read " + n_.dir, err);
  for (const Hidden& h : listing_.hidden) {
    if (int err = GiveBack(h, listing_.done.contains(h.tag))) return err;
  }
  if (!swept) {
    Sweep();
    sweep_to_mark_ = true;
  }
  done = listing_.done.contains(tag);
  return 0;
}

// The end of a delivery with nothing left beside the file: the day's sweep
// marked (once the delivery is done, so that one that fails leaves nothing
// new) and the lock file removed.
void Delivery::Clean() {
  if (sweep_to_mark_) {
    int fd = OpenSafe(Mark(today_, kSwept), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) TheDisk().Close(fd);
  }
  lock_.Release();
}

int Delivery::Run(std::string_view tag, std::string_view bytes,
                  Delivered* done) {
  if (int err = Lock()) return err;
  today_ = TheDisk().Now() / kDayNs;
  if (int err = Settle(tag, done->already)) return err;
  if (done->already) {
    Clean();
    return 0;
  }
  std::string hidden;
  Hidden h;
  h.tag = tag;
  if (int err = Hide(tag, hidden, h.length, h.made)) return err;
  h.name = BaseName(hidden);
  if (int err = Append(h, bytes)) return err;
  std::string mark = Mark(today_, tag);
  int fd = OpenSafe(mark, O_WRONLY | O_CREAT, 0600);
  if (fd < 0) {
    int err = Fail("cannot make " + mark, errno);
    if (Undo(h) == 0) lock_.Release();
    return err;
  }
  TheDisk().Close(fd);
  // Done: from here on a failure only delays the name; the next delivery
  // gives the file back whole.
  if (TheDisk().RenameNoReplace(hidden, n_.file) != 0) {
    if (errno != EEXIST) return Fail("cannot rename " + hidden, errno);
    return GiveBack(h, /*done=*/true);
  }
  if (!copy_from_.empty() && TheDisk().Unlink(copy_from_) != 0) {
    return Fail("cannot remove " + copy_from_, errno);
  }
  if (int err = SyncParentDir(n_.file))
    return Fail("cannot flush " + n_.dir, err);
  Clean();
  return 0;
}

}  // namespace

int DeliverOnce(const std::string& path, std::string_view tag,
                std::string_view bytes, Delivered* done, std::string* why) {
  Delivery d(path, why);
  return d.Run(tag, bytes, done);
}

int LookAtHidden(const std::string& path, std::vector<LeftHidden>& left) {
  Names n = NamesOf(path);
  Listing l;
  if (int err = ListOurs(n, l)) return err;
  for (const Hidden& h : l.hidden) {
    Back back = WhatGoesBack(h, l.done.contains(h.tag));
    if (back == Back::kNothing) continue;
    left.push_back({n.dir + "/" + h.name, h.length, back == Back::kCut});
  }
  return 0;
}

std::string DeliverLockOf(const std::string& path) {
  return NamesOf(path).lock;
}

}  // namespace dos
