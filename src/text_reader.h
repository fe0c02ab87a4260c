// Reading a DOS text file line by line.
//
// CR LF (or a bare LF) ends a line; a CR not followed by LF is an ordinary
// character. Ctrl-Z bytes that nothing but Ctrl-Z follows to the end of
// the file are the end-of-file mark: they end the readable text. Any other
// Ctrl-Z is a stray byte and is left out of its line, so one sender's
// Ctrl-Z cannot hide the mail behind it. Every other byte, NUL included,
// is kept. Lines are handed out whole, or, when asked for (InPieces), a
// line longer than kLinePiece in pieces, so that memory stays bounded
// whatever the length of a line.
#ifndef TEXT_READER_H_
#define TEXT_READER_H_

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dos {

struct Line {
  // Without its line end; when crlf, the CR LF stands right behind it in
  // memory, so text and line end can be copied as one piece.
  std::string_view text;
  bool ended = false;  // a line end closed it (only a last line lacks one)
  bool crlf = false;   // that line end was CR LF, right behind text
  // Known to hold no NUL and no CR, as most lines do, so a writer that
  // must treat those bytes apart need not look; false when it may.
  bool plain = false;
  // A stray Ctrl-Z stood in the line and is left out of text: on its own
  // bytes it is no end line, whatever text reads (mailfile::IsEndLine).
  bool stray = false;
  std::uint64_t offset = 0;  // where the line (or piece) begins in the file
  // A piece of a long line: more of the line follows (ended is false).
  bool more = false;
  // Not the line's first piece: it goes on the piece before. Structure
  // (end line, header) is judged on a line's first piece alone.
  bool tail = false;
};

// The most a line is handed out in one piece (InPieces). A piece never
// ends with a CR, so a CR LF is never split.
inline constexpr std::size_t kLinePiece = 256 * 1024;

class TextReader {
 public:
  TextReader() = default;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  // Opens the file at path to read from offset, where a line begins;
  // returns 0 or the errno of the failure.
  int Open(const std::string& path, std::uint64_t offset = 0);
  // Reads no further than end, as far as a text known whole goes: at rest
  // there.
  void EndAt(std::uint64_t end) {
    limit_ = end;
    at_rest_ = true;
  }
  // The open file's status: 0 or an errno.
  int Stat(FileStat& st) const;

  // Hands out the next line, valid until the following call. False at the
  // end of the readable text, or on a read error (then error() tells).
  // Inline: every line of every file goes through it.
  bool Next(Line& line);

  // Lines handed out in one piece, their CR LF line ends included.
  struct Run {
    std::string_view bytes;
    std::size_t lines = 0;
    bool counted = true;  // false: lines is 0, not their count
  };

  // Hands out, at most max_lines of them, the lines in front that a
  // writer copies as they stand: buffered whole, plain, ended by CR LF,
  // and not set apart by apart(text). Valid until the following call. It
  // never reads, so it stops at the end of what is buffered: Next goes on.
  template <typename Apart>
  Run PlainLines(Apart apart, std::size_t max_lines = SIZE_MAX);

  // Hands out, at most max_lines of them, the lines in front up to the
  // first that holds byte a or b, a line end of a bare LF or a byte that
  // a line said plain cannot hold: the lines before it are plain and
  // ended by CR LF. So a writer that sets apart only lines with a or b
  // (an end line holds a '/') copies them as they stand. Its lines are
  // counted only when max_lines is given and they may be more: each takes
  // two bytes at least, so a run of fewer than 2 * (max_lines + 1) bytes
  // goes whole and uncounted. Valid until the following call; it never
  // reads, so it stops at the end of what is buffered.
  Run LinesWithout(char a, char b, std::size_t max_lines = SIZE_MAX);

  // From now on lines longer than kLinePiece are handed out in pieces.
  void InPieces() { in_pieces_ = true; }

  int error() const { return error_; }

  // The bytes to be handed out next, as far as they are buffered, begin
  // with c: a writer that sets such lines apart need not look further.
  bool NextBegins(char c) const { return begin_ < end_ && buf_[begin_] == c; }

  // After the end of the file was reached: the file has grown since, so
  // someone wrote more behind the text that was read. Mail appended
  // behind an end-of-file mark counts: the mark is then a stray byte.
  bool Grown() const;

  // Where the next line begins in the file: the end of what was handed
  // out. At the end of the text, where its end-of-file mark begins.
  std::uint64_t offset() const { return Offset(begin_); }

  // The bytes of the file from offset up to offset() that the buffer still
  // holds as the file does: all of them, or a last part when the front is
  // gone (none where a run of stray Ctrl-Z was left out of the buffer).
  // What was handed out since offset, for one who would read it again.
  std::string_view Since(std::uint64_t offset) const {
    const std::uint64_t base = buf_offset_ + skipped_;
    if (!gaps_.empty() || offset > base + begin_) return {};
    const auto from = offset < base ? std::size_t{0}
                                    : static_cast<std::size_t>(offset - base);
    return std::string_view(buf_.data() + from, begin_ - from);
  }

  // After the end of the file was reached: its writer is done with it (see
  // at_rest.h) and wrote nothing behind what was read, so the text read is
  // all there is. Asked again, it gives the same answer.
  bool AtRest();

  // What is done before AtRest first looks, as it may wait for a writer:
  // a conversion gives back a lock that others wait for meanwhile.
  void BeforeLooking(std::function<void()> f) {
    before_looking_ = std::move(f);
  }

 private:
  // For LinesWithout, in the file: where byte stands next at or behind
  // at, when found; else none stands between at and where the search
  // stopped, at itself. In file offsets, as the buffer moves. One per
  // byte looked for, so that each is searched for once, by memchr.
  struct Seek {
    char byte = 0;
    std::uint64_t at = 0;
    bool found = false;
  };

  bool Fill();  // reads more bytes behind the buffered ones; false at end
  std::int64_t ReadAt(char* to, std::size_t size, std::uint64_t at);
  bool LookPastCtrlZ(std::uint64_t& other);
  void SkipRun(std::size_t run, std::uint64_t other);
  std::uint64_t Offset(std::size_t at) const;
  bool NextFilled(Line& line);  // Next when no line end is buffered
  void Hand(Line& line, std::size_t stop, bool ended);
  void HandPiece(Line& line);
  void HandApart(Line& line, std::size_t stop, bool ended);
  std::size_t FindRare(std::size_t from) const;
  std::size_t Sought(Seek& seek, char byte);
  std::size_t CutAfter(std::size_t from, std::size_t lines) const;

  int fd_ = -1;
  int error_ = 0;
  bool at_end_ = false;               // end of file reached
  std::uint64_t limit_ = UINT64_MAX;  // where the text ends at the latest
  std::string buf_;
  std::size_t begin_ = 0;         // first byte not yet handed out
  std::size_t end_ = 0;           // end of the text read so far
  std::uint64_t buf_offset_ = 0;  // file offset of buf_[0], but skipped_
  std::uint64_t read_end_ = 0;    // file offset behind the bytes read
  // Runs of stray Ctrl-Z bytes left out of the buffer, as they are left
  // out of their lines, so that memory stays bounded whatever their
  // length: all of a run but its first byte, which stays to tell its line
  // that one stood there. A gap's bytes stand in front of buf_[at].
  struct Gap {
    std::size_t at;
    std::uint64_t size;
  };
  std::vector<Gap> gaps_;
  std::uint64_t skipped_ = 0;  // the bytes of gaps gone with buf_[0]
  // The first rare byte at or behind begin_ (a stray Ctrl-Z, a NUL, a CR
  // not followed by LF or an LF not preceded by CR), or end_ when there is
  // none before end_: lines in front of it are handed out as they stand.
  // One scan of the bytes read finds it; a CR at end_ - 1 counts, as what
  // follows it is not read yet.
  std::size_t rare_ = 0;
  Seek seek_[2];
  std::string clean_;  // a line with its stray Ctrl-Z bytes left out
  std::optional<bool> at_rest_;
  bool in_pieces_ = false;
  bool in_line_ = false;  // the last piece handed out had more behind it
  std::function<void()> before_looking_;
};

// Hands out the line from begin_ to stop, where its line end (if ended)
// or the end of the text stands.
inline void TextReader::Hand(Line& line, std::size_t stop, bool ended) {
  if (rare_ < stop) {
    HandApart(line, stop, ended);
    return;
  }
  std::size_t size = stop - begin_;
  bool crlf = ended && size > 0 && buf_[stop - 1] == '\r';
  line = {std::string_view(buf_.data() + begin_, crlf ? size - 1 : size),
          ended,
          crlf,
          true,
          false,
          Offset(begin_)};
  begin_ = ended ? stop + 1 : stop;
  if (rare_ < begin_) rare_ = FindRare(begin_);  // its line end was a bare LF
  line.tail = in_line_;
  in_line_ = false;
}

// Where buf_[at] stands in the file.
inline std::uint64_t TextReader::Offset(std::size_t at) const {
  std::uint64_t offset = buf_offset_ + skipped_ + at;
  for (const Gap& gap : gaps_) {
    if (gap.at <= at) offset += gap.size;
  }
  return offset;
}

// Where the first LF of p[at, end) stands, or end. Most lines are short:
// their first bytes are looked at in place, sixteen at a time in one
// vector compare where the processor has one (every x86-64 has), else
// eight at a time in a word (an LF makes its byte of word ^ kLfs zero,
// which the subtraction finds); the rest is left to memchr.
inline std::size_t FindLf(const char* p, std::size_t at, std::size_t end) {
#if defined(__SSE2__)
  const __m128i lfs = _mm_set1_epi8('\n');
  for (std::size_t stop = std::min(end, at + 128); at + 16 <= stop; at += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    if (auto lf = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lfs)))) {
      return at + static_cast<std::size_t>(std::countr_zero(lf));
    }
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kLfs = kOnes * '\n';
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t stop = std::min(end, at + 64); at + 8 <= stop; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + at, 8);
      word ^= kLfs;
      // The lowest byte flagged is the first zero byte; bytes above it
      // may be flagged wrongly, those below never are.
      if (std::uint64_t zero = (word - kOnes) & ~word & (kOnes << 7)) {
        return at + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
      }
    }
  }
#endif
  const void* lf = std::memchr(p + at, '\n', end - at);
  return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : end;
}

inline bool TextReader::Next(Line& line) {
  std::size_t lf = FindLf(buf_.data(), begin_, end_);
  if (lf == end_) return NextFilled(line);
  Hand(line, lf, true);
  return true;
}

template <typename Apart>
TextReader::Run TextReader::PlainLines(Apart apart, std::size_t max_lines) {
  const char* p = buf_.data();
  const std::size_t from = begin_;
  if (in_line_) return {};  // the rest of a long line goes by Next
  // Lines from the first stray byte on are handed out by Next.
  const std::size_t limit = rare_;  // a bare LF is rare too
  std::size_t lines = 0;
  while (lines < max_lines) {
    const void* lf = std::memchr(p + begin_, '\n', limit - begin_);
    if (lf == nullptr) break;
    auto stop = static_cast<std::size_t>(static_cast<const char*>(lf) - p);
    if (apart(std::string_view(p + begin_, stop - 1 - begin_))) break;
    begin_ = stop + 1;
    ++lines;
  }
  return {std::string_view(p + from, begin_ - from), lines};
}

}  // namespace dos

#endif  // TEXT_READER_H_
