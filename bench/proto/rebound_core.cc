// Prototype of rebound's answering loop without its durability (no record,
// no flush), to measure ways of doing its per-byte work in isolation. Writes
// the same replies as rebound for the benchmark's input.
//
//   rebound_core [--mode copy|once|writev|blob] [--classify slow|fast]
//                [--chunk KiB] [--sync] [--unlink] <ECHO.OUT> <ECHO.IN>
//
// blob    as once, but in chunks without stray bytes and bare LFs the
//         message is searched from colon to colon and from '/' to '/'
//         instead of from line end to line end
// copy    the quoted lines copied into the message's buffer, the reply
//         then copied into the batch (as rebound does)
// once    the quoted lines held as spans of the read buffer, which keeps
//         the message; the reply copied into the batch once
// writev  the replies gathered as pieces, written with writev
// --sync flushes the output at the end, --unlink deletes the input then
// --classify fast rejects a line as a left-out header by the place of its
//         colon before any name is compared
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "ascii.h"
#include "mailfile.h"
#include "reader.h"

namespace {

using proto::Line;
using proto::Piece;
using proto::Reader;

enum class Mode { kCopy, kOnce, kWritev, kBlob };

constexpr std::size_t kBatch = 256 * 1024;
constexpr std::size_t kMaxLines = 1023;

constexpr std::array<std::string_view, 8> kLeftOut = {
    mailfile::kTo,        mailfile::kFrom,    mailfile::kDate,
    mailfile::kMessageId, mailfile::kMsgType, mailfile::kCcopy,
    mailfile::kSubject,   mailfile::kCc};

enum class Kind { kEnd, kSubject, kFrom, kLeftOut, kQuoted };

bool Quoted(std::string_view line) {
  return std::none_of(kLeftOut.begin(), kLeftOut.end(), [&](auto name) {
    return mailfile::IsHeader(line, name);
  });
}

// rebound's classification as it stands (a copy, the baseline of the
// fast one): by the first letter, then the names compared.
Kind ClassifySlow(std::string_view line) {
  if (line.empty()) return Kind::kQuoted;
  switch (LowerAscii(line.front())) {
    case '/':
      return mailfile::IsEndLine(line) ? Kind::kEnd : Kind::kQuoted;
    case 's':
      return mailfile::IsHeader(line, mailfile::kSubject) ? Kind::kSubject
                                                          : Kind::kQuoted;
    case 'f':
      return mailfile::IsHeader(line, mailfile::kFrom) ? Kind::kFrom
                                                       : Kind::kQuoted;
    case 't':
    case 'd':
    case 'm':
    case 'x':
    case 'c':
      return Quoted(line) ? Kind::kQuoted : Kind::kLeftOut;
    default:
      return Kind::kQuoted;
  }
}

// The colon of each name stands at a known place: one byte tells for most.
inline bool ColonAt(std::string_view line, std::size_t at) {
  return line.size() > at && line[at] == ':';
}

Kind ClassifyFast(std::string_view line) {
  if (line.size() < 3) return Kind::kQuoted;
  switch (LowerAscii(line.front())) {
    case '/':
      return line.size() == 3 && mailfile::IsEndLine(line) ? Kind::kEnd
                                                           : Kind::kQuoted;
    case 's':
      return ColonAt(line, 7) && mailfile::IsHeader(line, mailfile::kSubject)
                 ? Kind::kSubject
                 : Kind::kQuoted;
    case 'f':
      return ColonAt(line, 4) && mailfile::IsHeader(line, mailfile::kFrom)
                 ? Kind::kFrom
                 : Kind::kQuoted;
    case 't':
    case 'c':
      return ColonAt(line, 2) && !Quoted(line) ? Kind::kLeftOut : Kind::kQuoted;
    case 'd':
      return ColonAt(line, 4) && !Quoted(line) ? Kind::kLeftOut : Kind::kQuoted;
    case 'm':
      return ColonAt(line, 10) && !Quoted(line) ? Kind::kLeftOut
                                                : Kind::kQuoted;
    case 'x':
      return (ColonAt(line, 7) || ColonAt(line, 9)) && !Quoted(line)
                 ? Kind::kLeftOut
                 : Kind::kQuoted;
    default:
      return Kind::kQuoted;
  }
}

std::optional<std::string> RealFrom(std::string_view str) {
  std::string_view value = str.substr(str.find(':') + 1);
  std::size_t begin = value.find_first_not_of('@');
  if (begin == std::string_view::npos) return std::nullopt;
  std::size_t end = value.find('@', begin);
  return std::string(value.substr(begin, end - begin));
}

struct Span {
  std::uint64_t at;
  std::size_t size;
};

struct Message {
  std::string mail;         // copy: the quoted lines
  std::vector<Span> spans;  // once, writev: where they stand in the input
  std::optional<std::string> sj, fr;
};

// Keeps the first subject and the first sender of a message.
void Note(Message& m, Kind kind, std::string_view text) {
  if (kind == Kind::kSubject && !m.sj) {
    std::string_view v = mailfile::ValueStart(text);
    if (!v.empty()) m.sj = std::string(v);
  }
  if (kind == Kind::kFrom && !m.fr) m.fr = RealFrom(text);
}

// Starts m afresh and reads up to its first line, passing over empty lines
// before it; false when no message begins.
bool FirstLine(Reader& in, Message& m, Line& line) {
  m.mail.clear();
  m.spans.clear();
  m.sj.reset();
  m.fr.reset();
  do {
    if (!in.Next(line)) return false;
  } while (line.size == 0);
  return true;
}

// Reads the next message; false when none began.
bool GetOneMail(Reader& in, Message& m, Mode mode, bool fast) {
  Line line;
  if (!FirstLine(in, m, line)) return false;
  if (mode != Mode::kCopy) in.Pin(line.offset);
  std::size_t body = 0;
  do {
    std::string_view text = line.view();
    Kind kind = fast ? ClassifyFast(text) : ClassifySlow(text);
    if (kind == Kind::kEnd) return true;
    Note(m, kind, text);
    if (body == kMaxLines) std::exit(4);
    ++body;
    if (kind != Kind::kQuoted) continue;
    if (mode == Mode::kCopy) {
      if (line.crlf) {
        m.mail.append(line.text, line.size + 2);
      } else {
        m.mail.append(text);
        if (line.ended) m.mail.append("\r\n");
      }
      continue;
    }
    std::size_t size = line.crlf ? line.size + 2 : line.size;
    if (!line.crlf) {
      m.spans.push_back({line.offset, line.size});
      if (line.ended) m.spans.push_back({~std::uint64_t{0}, 2});  // CR LF
    } else if (!m.spans.empty() &&
               m.spans.back().at + m.spans.back().size == line.offset) {
      m.spans.back().size += size;
    } else {
      m.spans.push_back({line.offset, size});
    }
  } while (in.Next(line));
  return true;
}

// Adds the quoted bytes from begin to end to the message's spans.
void Quote(Message& m, std::uint64_t begin, std::uint64_t end) {
  if (end > begin) m.spans.push_back({begin, end - begin});
}

// The line ends in n bytes at p: in blocks that byte-wide counters cannot
// overflow, so that the compiler's vector code counts 16 bytes a step.
std::size_t CountLineEnds(const char* p, std::size_t n) {
  std::size_t lines = 0;
  while (n > 0) {
    std::size_t block = n < 255 * 16 ? n : 255 * 16;
    unsigned char lanes[16] = {};
    std::size_t i = 0;
    for (; i + 16 <= block; i += 16) {
      for (int k = 0; k < 16; ++k) lanes[k] += p[i + k] == '\n';
    }
    for (unsigned char l : lanes) lines += l;
    for (; i < block; ++i) lines += p[i] == '\n';
    p += block;
    n -= block;
  }
  return lines;
}

// Whether the lines from begin to end reach the limit; counted only where
// there can be enough of them (every line holds its CR LF at least).
bool TooLong(const Reader& in, std::uint64_t begin, std::uint64_t end) {
  if (end - begin < 2 * (kMaxLines + 1)) return false;
  return CountLineEnds(in.At(begin), end - begin) > kMaxLines;
}

// The next message read the blob way: where the chunks it stands in hold
// no stray bytes and no bare LF, every line ends in CR LF, and only a line
// with a colon at byte 2, 4, 7, 9 or 10 can be a header that is left out,
// and only one that begins with '/' the end line; so the search goes from
// colon to colon and from '/' to '/', not from line end to line end. Falls
// back to reading lines for anything else.
bool GetOneMailBlob(Reader& in, Message& m) {
  Line line;
  if (!FirstLine(in, m, line)) return false;
  const std::uint64_t start = line.offset;
  in.Pin(start);
  in.MarkClean();
  std::uint64_t quoted = start;  // where the quoted bytes go on from
  auto find = [&](char c, std::uint64_t from) {
    in.SkipTo(from);
    return in.Find(c);
  };
  std::uint64_t colon = find(':', start), slash = find('/', start);
  for (;;) {
    std::uint64_t hit = colon < slash ? colon : slash;
    if (hit == Reader::kNone || !in.all_clean() || !in.Ensure(hit + 12)) {
      break;
    }
    std::uint64_t begin = in.LineStart(hit, start);
    if (hit == slash) {
      const char* p = in.At(hit);
      if (begin == hit && mailfile::IsEndLine(std::string_view(p, 3)) &&
          p[3] == '\r' && p[4] == '\n') {
        if (TooLong(in, start, hit)) std::exit(4);
        Quote(m, quoted, hit);
        in.SkipTo(hit + 5);
        return true;
      }
      slash = find('/', hit + 1);
      continue;
    }
    std::uint64_t at = hit - begin;
    bool maybe = at == 2 || at == 4 || at == 7 || at == 9 || at == 10;
    std::uint64_t next = hit + 1;
    if (maybe) {
      in.SkipTo(hit);
      std::uint64_t lf = in.Find('\n');
      if (lf == Reader::kNone) break;
      std::string_view text(in.At(begin), lf - 1 - begin);  // less CR LF
      Kind kind = ClassifyFast(text);
      Note(m, kind, text);
      if (kind != Kind::kQuoted) {
        Quote(m, quoted, begin);
        quoted = lf + 1;
        next = lf + 1;
        if (slash < next) slash = find('/', next);
      }
    }
    colon = find(':', next);
  }
  in.SkipTo(start);  // line by line, as the lines need
  m.spans.clear();
  m.sj.reset();
  m.fr.reset();
  return GetOneMail(in, m, Mode::kOnce, true);
}

class Out {
 public:
  Out(int fd, Mode mode, Reader& in) : fd_(fd), mode_(mode), in_(in) {}

  void Reply(const Message& m, std::string_view mc) {
    std::string_view fr = m.fr ? std::string_view(*m.fr) : "(null)";
    std::string_view sj = m.sj ? std::string_view(*m.sj) : "(null)";
    std::string& o = mode_ == Mode::kWritev ? own_ : bytes_;
    if (mode_ == Mode::kWritev) Own();
    o.append("To: ").append(fr).append("\r\n");
    o.append("From: ECHO @ ").append(mc).append("\r\n");
    o.append("Subject: ").append(sj).append("\r\n");
    o.append("\r\nResponse from the Echo server at ").append(mc);
    o.append("\r\n\r\n");
    if (mode_ == Mode::kCopy) {
      o.append(m.mail);
    } else {
      for (const Span& s : m.spans) {
        if (s.at == ~std::uint64_t{0}) {
          o.append("\r\n");
        } else if (mode_ != Mode::kWritev) {
          o.append(in_.At(s.at), s.size);
        } else {
          Own();
          if (first_ == kNone) first_ = s.at;
          pieces_.push_back({false, s.at, s.size});
          size_ += s.size;
        }
      }
      if (mode_ == Mode::kWritev) Own();
    }
    o.append("\r\n[Server: ECHO @ ").append(mc).append("]\r\n/EX\r\n");
    if (mode_ == Mode::kWritev) Own();
  }

  // After a reply: writes when enough is gathered; a message's pin goes
  // unless the batch still points into the input.
  bool Commit() {
    std::size_t size = mode_ == Mode::kWritev ? size_ : bytes_.size();
    bool ok = size >= kBatch || pieces_.size() >= 1000 ? Flush() : true;
    in_.Unpin();
    if (mode_ == Mode::kWritev && first_ != kNone) in_.Pin(first_);
    return ok;
  }

  bool Flush() {
    if (mode_ != Mode::kWritev) {
      bool ok = proto::WriteAll(fd_, bytes_.data(), bytes_.size());
      bytes_.clear();
      return ok;
    }
    Own();
    bool ok = proto::WriteGathered(fd_, pieces_, own_, in_, size_, iov_);
    pieces_.clear();
    own_.clear();
    own_done_ = 0;
    size_ = 0;
    first_ = kNone;
    return ok;
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  // Closes the piece of own_ built since the last one.
  void Own() {
    if (own_.size() == own_done_) return;
    pieces_.push_back({true, own_done_, own_.size() - own_done_});
    size_ += own_.size() - own_done_;
    own_done_ = own_.size();
  }

  int fd_;
  Mode mode_;
  Reader& in_;
  std::string bytes_;
  std::string own_;
  std::size_t own_done_ = 0;
  std::vector<Piece> pieces_;
  std::vector<iovec> iov_;
  std::size_t size_ = 0;
  std::uint64_t first_ = kNone;
};

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kCopy;
  bool fast = false;
  std::size_t chunk = 256 * 1024;
  bool unlink = false, sync = false;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; ++i) {
    std::string_view a = argv[i];
    if (a == "--unlink" || a == "--sync") {
      (a == "--sync" ? sync : unlink) = true;
      continue;
    }
    std::string_view v = argv[++i];
    if (a == "--mode") {
      mode = v == "once"     ? Mode::kOnce
             : v == "writev" ? Mode::kWritev
             : v == "blob"   ? Mode::kBlob
                             : Mode::kCopy;
    } else if (a == "--classify") {
      fast = v == "fast";
    } else if (a == "--chunk") {
      chunk = std::strtoul(argv[i], nullptr, 10) * 1024;
    }
  }
  if (argc - i != 2) {
    std::fputs("usage: rebound_core [options] <ECHO.OUT> <ECHO.IN>\n", stderr);
    return 2;
  }
  const char* env = std::getenv("MYCALL");
  std::string_view mc = env ? std::string_view(env) : "(null)";
  Reader in(chunk, mode == Mode::kBlob);
  if (!in.Open(argv[i])) return 1;
  int fd = ::open(argv[i + 1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return 1;
  Out out(fd, mode, in);
  Message m;
  while (mode == Mode::kBlob ? GetOneMailBlob(in, m)
                             : GetOneMail(in, m, mode, fast)) {
    out.Reply(m, mc);
    if (!out.Commit()) return 1;
  }
  if (!out.Flush() || (sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
    return 1;
  }
  if (unlink && ::unlink(argv[i]) != 0) return 1;
  return 0;
}
