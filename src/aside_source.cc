#include "aside_source.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "disk.h"

namespace dos {

AsideSource::AsideSource(std::string work) : work_(std::move(work)) {}

void AsideSource::Close() {
  if (fd_ >= 0) TheDisk().Close(fd_);
  fd_ = -1;
}

void AsideSource::Keep(AsideMessage& a, std::string_view bytes) {
  a.held = kept_.size();
  kept_.append(bytes);
}

// Finds where the line of a's reason goes, once.
int AsideSource::PlaceReason(AsideMessage& a) {
  if (a.reason_placed) return 0;
  // Most tell by their first byte.
  if (a.end > a.begin) {
    char first = 0;
    if (int err = Closed(a, 0, &first, 1)) return err;
    if (ReasonInFront(first)) {
      a.reason_at = 0;
      a.reason_placed = true;
      return 0;
    }
  }
  // Found in its bytes and what closes them, as a lone end line that the
  // file's end ended reads as one with its line end.
  auto read = [this, &a](char* buf, std::size_t n, std::uint64_t at) {
    return Closed(a, at, buf, n);
  };
  std::uint64_t size = a.end - a.begin + a.closing.size();
  if (int err = ReasonAt(size, read, a.reason_at)) return err;
  a.reason_placed = true;
  return 0;
}

// Reads n bytes of the message a with what closes it, from at, into buf:
// 0 or an errno.
int AsideSource::Closed(const AsideMessage& a, std::uint64_t at, char* buf,
                        std::size_t n) {
  const std::uint64_t raw = a.end - a.begin;
  if (at < raw) {
    std::size_t k =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, raw - at));
    if (a.held != SIZE_MAX) {
      kept_.copy(buf, k, a.held + static_cast<std::size_t>(at));
    } else if (int err = Read(buf, k, a.begin + at)) {
      return err;
    }
    buf += k;
    at += k;
    n -= k;
  }
  if (n > 0) a.closing.copy(buf, n, static_cast<std::size_t>(at - raw));
  return 0;
}

// Reads n bytes of the message a as the set-aside file holds it, from at
// in it, into buf: 0 or an errno.
int AsideSource::Filed(AsideMessage& a, std::uint64_t at, char* buf,
                       std::size_t n) {
  if (int err = PlaceReason(a)) return err;
  const std::uint64_t r = ReasonLineSize(a.why.one);
  while (n > 0) {
    std::size_t k = 0;
    if (at < a.reason_at) {  // in front of the reason
      k = static_cast<std::size_t>(
          std::min<std::uint64_t>(n, a.reason_at - at));
      if (int err = Closed(a, at, buf, k)) return err;
    } else if (at < a.reason_at + r) {  // the reason
      k = static_cast<std::size_t>(
          std::min<std::uint64_t>(n, a.reason_at + r - at));
      CopyReasonLine(a.why.one, static_cast<std::size_t>(at - a.reason_at), buf,
                     k);
    } else {  // behind it
      k = n;
      if (int err = Closed(a, at - r, buf, k)) return err;
    }
    buf += k;
    at += k;
    n -= k;
  }
  return 0;
}

// Opens the input to read it again, once: 0 or an errno.
int AsideSource::Open() {
  if (fd_ < 0 && (fd_ = OpenSafe(work_, O_RDONLY)) < 0) {
    return errno;
  }
  return 0;
}

// Reads size bytes of the input at at; 0 or an errno (EIO when it ends
// before).
// The messages of a batch lie close together: a window of the input is
// read at a time, not each piece on its own; of the small ones mostly
// those the reader no longer had, one at each of its reads, so a window
// of a piece only for a piece.
int AsideSource::Read(char* buf, std::size_t size, std::uint64_t at) {
  constexpr std::size_t kLeast = 16 * 1024;
  if (int err = Open()) return err;
  while (size > 0) {
    if (at < window_at_ || at >= window_at_ + window_.size()) {
      const std::size_t want = std::min(kAsidePiece, std::max(size, kLeast));
      window_.resize(want);
      std::int64_t got = ReadFully(fd_, window_.data(), want, at);
      if (got < 0) {
        window_.clear();
        return errno;
      }
      window_.resize(static_cast<std::size_t>(got));
      window_at_ = at;
      if (got == 0) return EIO;
    }
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, window_at_ + window_.size() - at));
    window_.copy(buf, n, static_cast<std::size_t>(at - window_at_));
    buf += n;
    at += n;
    size -= n;
  }
  return 0;
}

}  // namespace dos
