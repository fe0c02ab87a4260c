// Prototype of a line reader for the speed work: lines are views into the
// read buffer, and a caller may pin the bytes from an offset on (a message
// whose lines it still points at), so that a refill keeps them in place
// relative to the file offset. Spans are kept as file offsets, valid for
// as long as they are pinned.
//
// Switches for a build by hand: -DPROTO_NOINLINE makes Next a call, as the
// product's is; -DPROTO_CLEAN_SLOW tests the four kinds of stray byte one
// by one in the chunk scan; -DPROTO_CLEAN_AVX2 builds the scan for AVX2 as
// well, chosen at run time.
#ifndef PROTO_READER_H_
#define PROTO_READER_H_

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#ifdef PROTO_NOINLINE
#define PROTO_NEXT __attribute__((noinline))
#else
#define PROTO_NEXT inline __attribute__((always_inline))
#endif

namespace proto {

struct Line {
  const char* text;
  std::size_t size;  // without the line end
  bool ended;
  bool crlf;
  std::uint64_t offset;
  std::string_view view() const { return {text, size}; }
};

// Where a clean chunk saves the per-line tests of stray bytes: none of NUL,
// Ctrl-Z, a CR not followed by LF or an LF without CR in it, so its lines
// can be taken as they stand. (A prototype: a CR or LF at the chunk's
// edges is not looked at.)
#ifdef PROTO_CLEAN_AVX2
__attribute__((target_clones("avx2", "default")))
#endif
inline bool
CleanChunk(const char* p, std::size_t n) {
#ifdef PROTO_CLEAN_SLOW
  unsigned char bad = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    unsigned char next = static_cast<unsigned char>(p[i + 1]);
    unsigned char prev = static_cast<unsigned char>(p[i - 1]);
    bad |= (c == 0) | (c == 0x1a) | ((c == '\r') & (next != '\n')) |
           ((c == '\n') & (prev != '\r'));
  }
  return bad == 0;
#else
  // Every CR right before an LF and every LF right behind a CR; NUL and
  // Ctrl-Z found by memchr.
  unsigned char bad = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    bad |= (p[i] == '\r') ^ (p[i + 1] == '\n');
  }
  return bad == 0 && std::memchr(p, 0, n) == nullptr &&
         std::memchr(p, 0x1a, n) == nullptr;
#endif
}

class Reader {
 public:
  static constexpr std::uint64_t kNoPin = ~std::uint64_t{0};
  Reader(std::size_t chunk, bool scan_chunks)
      : chunk_(chunk), scan_chunks_(scan_chunks) {}
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Open(const char* path) {
    fd_ = ::open(path, O_RDONLY);
    return fd_ >= 0;
  }

  PROTO_NEXT bool Next(Line& line) {
    std::size_t scanned = begin_;
    for (;;) {
      const char* lf = static_cast<const char*>(
          std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
      if (lf != nullptr) {
        std::size_t stop = static_cast<std::size_t>(lf - buf_.data());
        std::size_t len = stop - begin_;
        bool crlf = len > 0 && buf_[stop - 1] == '\r';
        line = {buf_.data() + begin_, len - crlf, true, crlf, base_ + begin_};
        begin_ = stop + 1;
        return true;
      }
      std::size_t kept = end_ - begin_;
      if (!Fill()) break;
      scanned = begin_ + kept;
    }
    if (begin_ == end_) return false;
    line = {buf_.data() + begin_, end_ - begin_, false, false, base_ + begin_};
    begin_ = end_;
    return true;
  }

  // Keeps the bytes from file offset at on in the buffer until Unpin (the
  // earliest of several pins counts).
  void Pin(std::uint64_t at) {
    if (at < pin_) pin_ = at;
  }
  void Unpin() { pin_ = kNoPin; }
  const char* At(std::uint64_t offset) const {
    return buf_.data() + (offset - base_);
  }
  std::uint64_t offset() const { return base_ + begin_; }
  // The chunk the last line came from had no stray bytes.
  bool clean() const { return clean_; }
  // No chunk read since the last MarkClean had stray bytes or bare LFs.
  void MarkClean() { all_clean_ = clean_; }
  bool all_clean() const { return all_clean_; }

  // The file offset of the next byte c from the next line on, reading
  // more as needed (bytes from the pin on stay); none at the end.
  std::uint64_t Find(char c) {
    std::size_t scanned = begin_;
    for (;;) {
      const void* hit = std::memchr(buf_.data() + scanned, c, end_ - scanned);
      if (hit != nullptr) {
        return base_ + static_cast<std::size_t>(static_cast<const char*>(hit) -
                                                buf_.data());
      }
      std::size_t kept = end_ - begin_;
      if (!Fill()) return kNone;
      scanned = begin_ + kept;
    }
  }
  // The line at or before file offset at begins where (the buffer holds
  // the bytes from from on).
  std::uint64_t LineStart(std::uint64_t at, std::uint64_t from) const {
    const void* lf = ::memrchr(At(from), '\n', at - from);
    return lf == nullptr
               ? from
               : base_ + static_cast<std::size_t>(static_cast<const char*>(lf) +
                                                  1 - buf_.data());
  }
  // Reads until the bytes up to file offset stop are buffered; false when
  // the file ends before.
  bool Ensure(std::uint64_t stop) {
    while (base_ + end_ < stop) {
      if (!Fill()) return false;
    }
    return true;
  }
  // Goes on reading at file offset at, which is buffered.
  void SkipTo(std::uint64_t at) {
    begin_ = static_cast<std::size_t>(at - base_);
  }
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

 private:
  bool Fill() {
    if (at_end_) return false;
    std::size_t keep = begin_;
    if (pin_ != kNoPin && pin_ - base_ < keep) keep = pin_ - base_;
    if (keep > 0) {
      std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
      base_ += keep;
      end_ -= keep;
      begin_ -= keep;
    }
    if (buf_.size() - end_ < chunk_) buf_.resize(end_ + chunk_);
    ssize_t n = ::pread(fd_, buf_.data() + end_, buf_.size() - end_,
                        static_cast<off_t>(base_ + end_));
    if (n <= 0) {
      at_end_ = true;
      return false;
    }
    if (scan_chunks_) {
      clean_ = CleanChunk(buf_.data() + end_, static_cast<std::size_t>(n));
      all_clean_ = all_clean_ && clean_;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
  }

  std::size_t chunk_;
  bool scan_chunks_;
  int fd_ = -1;
  bool at_end_ = false;
  bool clean_ = false;
  bool all_clean_ = false;
  std::string buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t pin_ = kNoPin;
};

// The tests of a line that the output rules need: a piece of 79
// bytes that begins with '/', or a stray byte (NUL, Ctrl-Z, a lone CR).
// With a clean chunk only the first kind is looked for.
inline bool NeedsChange(const Line& line, bool clean) {
  for (std::size_t at = 0; at < line.size; at += 79) {
    if (line.text[at] == '/') return true;
  }
  if (clean) return false;
  return std::memchr(line.text, 0, line.size) != nullptr ||
         std::memchr(line.text, 0x1a, line.size) != nullptr ||
         std::memchr(line.text, '\r', line.size) != nullptr;
}

// A piece of a gathered batch: bytes built anew (at an offset into the
// batch's own buffer) or bytes of the input (at a file offset, pinned).
struct Piece {
  bool own;
  std::uint64_t at;
  std::size_t size;
};

// Writes the pieces, size bytes in all, with one writev.
inline bool WriteGathered(int fd, const std::vector<Piece>& pieces,
                          const std::string& own, const Reader& in,
                          std::size_t size, std::vector<iovec>& iov) {
  iov.clear();
  for (const Piece& p : pieces) {
    const char* base = p.own ? own.data() + p.at : in.At(p.at);
    iov.push_back({const_cast<char*>(base), p.size});
  }
  return iov.empty() ||
         ::writev(fd, iov.data(), static_cast<int>(iov.size())) ==
             static_cast<ssize_t>(size);
}

inline bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace proto

#endif  // PROTO_READER_H_
