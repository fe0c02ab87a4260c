#include "text_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "at_rest.h"
#include "disk.h"

namespace dos {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr char kCtrlZ = 0x1A;
// Of a run of Ctrl-Z bytes at the end of what is read, this much is held
// while reading on to tell whether it is the end-of-file mark; the rest of
// a longer run is only looked over.
constexpr std::size_t kHeldCtrlZ = kChunk;

}  // namespace

TextReader::~TextReader() {
  if (fd_ >= 0) TheDisk().Close(fd_);
}

int TextReader::Open(const std::string& path, std::uint64_t offset) {
  buf_offset_ = read_end_ = offset;
  fd_ = OpenSafe(path, O_RDONLY);
  return fd_ < 0 ? errno : 0;
}

int TextReader::Stat(FileStat& st) const {
  return TheDisk().Stat(fd_, st) == 0 ? 0 : errno;
}

namespace {

constexpr std::size_t kBlock = 128;

// The scans below look at every byte read: where the processor has wider
// vectors, a copy of each made for them is chosen when the program starts
// (through glibc's indirect functions, which other C libraries may lack).
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define WIDE_SCAN __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef WIDE_SCAN
#define WIDE_SCAN
#endif

// Some of the block bytes at p is odd: odd(p + i) gives 0xff for an odd
// byte, else 0. Branch-free, in byte masks, so that the compiler makes it
// a few vector compares: the reader looks at every byte with it.
template <std::size_t block = kBlock, typename Odd>
bool AnyInBlock(const unsigned char* p, Odd odd) {
  unsigned char found = 0;
  for (std::size_t i = 0; i < block; ++i) found |= odd(p + i);
  return found != 0;
}

// The blocks of the scan that every byte read goes through: the longer,
// the less their ends cost, as rare bytes are rare.
constexpr std::size_t kRareBlock = 256;

unsigned char Mask(bool b) { return static_cast<unsigned char>(-int{b}); }

// A NUL or a Ctrl-Z; a CR not followed by LF; or a byte that an LF not
// preceded by CR follows (p[1] is read too): one test of a CR and an LF
// in a row finds both kinds of odd line end.
unsigned char Rare(const unsigned char* p) {
  return static_cast<unsigned char>(Mask(p[0] == 0) | Mask(p[0] == kCtrlZ) |
                                    (Mask(p[0] == '\r') ^ Mask(p[1] == '\n')));
}

// The LFs of the n bytes at p, counted per block in bytes, which the
// compiler makes vector adds.
WIDE_SCAN std::size_t CountLf(const unsigned char* p, std::size_t n) {
  const bool eight = n >= 8;  // the last eight bytes can be read as a word
  std::size_t count = 0;
  for (; n >= kBlock; p += kBlock, n -= kBlock) {
    unsigned char in_block = 0;  // at most kBlock
    for (std::size_t i = 0; i < kBlock; ++i) {
      in_block = static_cast<unsigned char>(in_block + (p[i] == '\n'));
    }
    count += in_block;
  }
  // Most runs are a few hundred bytes: the rest in blocks of one vector.
  constexpr std::size_t kSmall = 32;
  for (; n >= kSmall; p += kSmall, n -= kSmall) {
    unsigned char in_block = 0;
    for (std::size_t i = 0; i < kSmall; ++i) {
      in_block = static_cast<unsigned char>(in_block + (p[i] == '\n'));
    }
    count += in_block;
  }
  // The rest eight bytes at a time: a byte of word ^ kLfs is zero where an
  // LF stands, and adding 0x7f to each of its low seven bits carries into
  // the top one for every byte but those (exact, no borrow between bytes).
  constexpr std::uint64_t kLfs = 0x0a0a0a0a0a0a0a0a;
  constexpr std::uint64_t kLow = 0x7f7f7f7f7f7f7f7f;
  auto lfs = [](std::uint64_t word) {
    word ^= kLfs;
    return static_cast<std::size_t>(
        std::popcount(~(((word & kLow) + kLow) | word | kLow)));
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    count += lfs(word);
  }
  if (n > 0 && eight && std::endian::native == std::endian::little) {
    // The last eight bytes, of which those counted already are shifted
    // out: the zero bytes that come in are no LF.
    std::uint64_t word;
    std::memcpy(&word, p + n - 8, 8);
    return count + lfs(word >> (8 * (8 - n)));
  }
  for (; n > 0; ++p, --n) count += *p == '\n';
  return count;
}

// The first NUL or lone CR of p[at, end), a CR at end - 1 counted.
std::size_t ScanNulOrLoneCr(const unsigned char* p, std::size_t at,
                            std::size_t end) {
  for (; at < end; ++at) {
    if (p[at] == 0 || (p[at] == '\r' && (at + 1 == end || p[at + 1] != '\n')))
      return at;
  }
  return end;
}

// The first rare byte of p[at, end) (see TextReader::rare_): a NUL, a
// Ctrl-Z, a CR not followed by LF (one at end - 1 counts) or an LF not
// preceded by CR (one at 0 counts: a line begins there).
WIDE_SCAN std::size_t ScanRare(const unsigned char* p, std::size_t at,
                               std::size_t end) {
  if (at < end && p[at] == '\n' && (at == 0 || p[at - 1] != '\r')) return at;
  while (at + kRareBlock < end && !AnyInBlock<kRareBlock>(p + at, Rare)) {
    at += kRareBlock;
  }
  for (; at < end; ++at) {
    const unsigned char c = p[at];
    if (c == 0 || c == kCtrlZ) return at;
    if (c == '\r') {
      if (at + 1 == end || p[at + 1] != '\n') return at;
    } else if (at + 1 < end && p[at + 1] == '\n') {
      return at + 1;
    }
  }
  return end;
}

// The first byte of p[at, end) that is no Ctrl-Z, or end.
WIDE_SCAN std::size_t SkipCtrlZ(const unsigned char* p, std::size_t at,
                                std::size_t end) {
  auto other = [](const unsigned char* q) { return Mask(*q != kCtrlZ); };
  while (at + kBlock <= end && !AnyInBlock(p + at, other)) at += kBlock;
  for (; at < end; ++at) {
    if (p[at] != kCtrlZ) return at;
  }
  return end;
}

}  // namespace

std::size_t TextReader::FindRare(std::size_t from) const {
  return ScanRare(reinterpret_cast<const unsigned char*>(buf_.data()), from,
                  end_);
}

// Where byte stands next at or behind begin_, or end_.
std::size_t TextReader::Sought(Seek& seek, char byte) {
  const std::uint64_t begin = buf_offset_ + begin_;
  if (seek.at < begin || seek.byte != byte) {
    seek = {byte, begin, false};  // passed, or another byte: look from here
  }
  if (!seek.found && seek.at < buf_offset_ + end_) {
    const char* p = buf_.data();
    const std::size_t from = seek.at - buf_offset_;
    const void* at = std::memchr(p + from, byte, end_ - from);
    seek.found = at != nullptr;
    seek.at = buf_offset_ +
              (at ? static_cast<std::size_t>(static_cast<const char*>(at) - p)
                  : end_);
  }
  return static_cast<std::size_t>(seek.at - buf_offset_);
}

// Where the given number of lines from from on ends; they are there.
std::size_t TextReader::CutAfter(std::size_t from, std::size_t lines) const {
  for (; lines > 0; --lines) {
    from =
        static_cast<std::size_t>(static_cast<const char*>(std::memchr(
                                     buf_.data() + from, '\n', end_ - from)) -
                                 buf_.data()) +
        1;
  }
  return from;
}

TextReader::Run TextReader::LinesWithout(char a, char b,
                                         std::size_t max_lines) {
  if (in_line_) return {};  // the rest of a long line goes by Next
  std::size_t limit = std::min(rare_, Sought(seek_[0], a));
  if (b != a) limit = std::min(limit, Sought(seek_[1], b));
  if (limit <= begin_ || max_lines == 0) return {};
  const void* lf = memrchr(buf_.data() + begin_, '\n', limit - begin_);
  if (lf == nullptr) return {};
  const std::size_t from = begin_;
  std::size_t stop =
      static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
  std::size_t lines = 0;
  const bool counted = max_lines != SIZE_MAX && (stop - from) / 2 > max_lines;
  if (counted) {
    lines = CountLf(reinterpret_cast<const unsigned char*>(buf_.data()) + from,
                    stop - from);
    if (lines > max_lines) {
      lines = max_lines;
      stop = CutAfter(from, lines);
    }
  }
  begin_ = stop;
  return {std::string_view(buf_.data() + from, stop - from), lines, counted};
}

// Reads into to from the file offset at; after an error, error() tells.
std::int64_t TextReader::ReadAt(char* to, std::size_t size, std::uint64_t at) {
  if (at >= limit_) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit_ - at));
  std::int64_t n;
  do {
    n = TheDisk().PRead(fd_, to, size, at);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = errno;
    at_end_ = true;
  }
  return n;
}

// The bytes read end in a run of kHeldCtrlZ Ctrl-Z bytes: looks on through
// the rest of the run, in the space behind them, without holding it. If
// another byte follows, other is where it stands; else the end of the
// file was reached, and the run is the end-of-file mark. False on a read
// error.
bool TextReader::LookPastCtrlZ(std::uint64_t& other) {
  if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
  const auto* look = reinterpret_cast<unsigned char*>(buf_.data() + end_);
  for (other = read_end_;;) {
    std::int64_t n = ReadAt(buf_.data() + end_, buf_.size() - end_, other);
    if (n < 0) return false;
    if (n == 0) {
      at_end_ = true;
      read_end_ = other;
      return true;
    }
    auto size = static_cast<std::size_t>(n);
    std::size_t at = SkipCtrlZ(look, 0, size);
    other += at;
    if (at < size) return true;
  }
}

// The run of stray Ctrl-Z bytes that the buffer ends in goes on up to
// other: the buffer keeps its first byte, and reading goes on at other.
void TextReader::SkipRun(std::size_t run, std::uint64_t other) {
  end_ -= run - 1;
  gaps_.push_back({end_, other - (read_end_ - run + 1)});
  read_end_ = other;
}

bool TextReader::Fill() {
  if (at_end_ || fd_ < 0) return false;
  if (begin_ > 0) {  // drop what was handed out before growing
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    buf_offset_ += begin_;
    std::erase_if(gaps_, [&](Gap& gap) {
      if (gap.at <= begin_) {
        skipped_ += gap.size;
        return true;
      }
      gap.at -= begin_;
      return false;
    });
    end_ -= begin_;
    rare_ -= begin_;
    begin_ = 0;
  }
  const std::size_t old_end = end_;
  std::size_t run = 0;  // the Ctrl-Z bytes that the bytes read end in
  // Bytes that end in Ctrl-Z are the end-of-file mark only if the file
  // ends there: read on until it does or another byte comes.
  do {
    if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
    std::int64_t n = ReadAt(buf_.data() + end_, buf_.size() - end_, read_end_);
    if (n < 0) return false;
    if (n == 0) {
      at_end_ = true;
      break;
    }
    const std::size_t from = end_;
    end_ += static_cast<std::size_t>(n);
    read_end_ += static_cast<std::uint64_t>(n);
    std::size_t z = end_;
    while (z > from && buf_[z - 1] == kCtrlZ) --z;
    run = z == from ? run + (end_ - from) : end_ - z;
    if (run >= kHeldCtrlZ) {
      std::uint64_t other;
      if (!LookPastCtrlZ(other)) return false;
      if (!at_end_) SkipRun(run, other);
      break;
    }
  } while (buf_[end_ - 1] == kCtrlZ);
  if (at_end_) {
    // A run of Ctrl-Z to the end of the file cannot reach back in front of
    // old_end: the last fill ended on another byte, or on the first of a
    // run with another byte behind it.
    while (end_ > old_end && buf_[end_ - 1] == kCtrlZ) --end_;
  }
  // A CR at the old end may have its LF now.
  if (rare_ + 1 >= old_end) rare_ = FindRare(std::min(rare_, old_end));
  return end_ > old_end;
}

bool TextReader::Grown() const {
  FileStat st;
  return fd_ >= 0 && error_ == 0 && TheDisk().Stat(fd_, st) == 0 &&
         st.size > read_end_;
}

// A line with a rare byte in it: a stray Ctrl-Z, a NUL or a lone CR, or
// a bare LF in front of it, which ended the line before. The line is
// looked at alone, then the search goes on behind it.
void TextReader::HandApart(Line& line, std::size_t stop, bool ended) {
  const char* p = buf_.data();
  std::string_view text(p + begin_, stop - begin_);
  const void* z = std::memchr(text.data(), kCtrlZ, text.size());
  bool cleaned = z != nullptr;
  if (cleaned) {
    // Copied without its stray Ctrl-Z bytes, run by run.
    clean_.clear();
    for (std::size_t at = begin_; at < stop;) {
      std::size_t zat =
          z ? static_cast<std::size_t>(static_cast<const char*>(z) - p) : stop;
      clean_.append(p + at, zat - at);
      if (zat == stop) break;
      // Past the whole run at once: a run may be long.
      at = SkipCtrlZ(reinterpret_cast<const unsigned char*>(p), zat, stop);
      z = std::memchr(p + at, kCtrlZ, stop - at);
    }
    text = clean_;
  }
  bool crlf = ended && !text.empty() && text.back() == '\r';
  if (crlf) {
    text.remove_suffix(1);
    if (cleaned) {
      clean_.push_back('\n');  // so CR LF stands behind the text here too
      text = std::string_view(clean_.data(), text.size());
    }
  }
  // The byte behind the line tells whether a CR at its end is lone.
  bool plain =
      !cleaned && ScanNulOrLoneCr(reinterpret_cast<const unsigned char*>(p),
                                  begin_, std::min(stop + 1, end_)) >= stop;
  line = {text, ended, crlf, plain, cleaned, Offset(begin_)};
  begin_ = ended ? stop + 1 : stop;
  rare_ = FindRare(begin_);
  line.tail = in_line_;
  in_line_ = false;
}

// Hands out the next kLinePiece bytes of a line whose end is not among
// them, but for a CR at their end, which may be the front of a CR LF.
void TextReader::HandPiece(Line& line) {
  std::size_t stop = begin_ + kLinePiece;
  if (buf_[stop - 1] == '\r') --stop;
  bool tail = in_line_;
  Hand(line, stop, false);
  line.more = true;
  line.tail = tail;
  in_line_ = true;
}

bool TextReader::NextFilled(Line& line) {
  for (;;) {
    // No line end up to end_: only the bytes still to come need a look,
    // or a long line is searched again for every chunk added to it.
    std::size_t kept = end_ - begin_;
    if (in_pieces_ && kept >= kLinePiece) {
      HandPiece(line);
      return true;
    }
    if (!Fill()) break;
    std::size_t scanned = begin_ + kept;  // Fill may have moved the bytes
    const char* lf = static_cast<const char*>(
        std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (lf != nullptr) {
      Hand(line, static_cast<std::size_t>(lf - buf_.data()), true);
      return true;
    }
  }
  if (error_ != 0) return false;
  // A long line that ends with the file right behind a piece gets an
  // empty last piece, so that it is closed.
  if (begin_ == end_ && !in_line_) return false;
  if (in_pieces_ && end_ - begin_ > kLinePiece) {
    HandPiece(line);
    return true;
  }
  Hand(line, end_, false);
  return true;
}

bool TextReader::AtRest() {
  // The look for more comes last: waiting for a writer gives it time.
  if (!at_rest_) {
    if (before_looking_) before_looking_();
    at_rest_ = fd_ >= 0 && error_ == 0 && dos::AtRest(fd_) && !Grown();
  }
  return *at_rest_;
}

}  // namespace dos
