// Prototype of bbspost's conversion loop without its durability (no record,
// no flush unless asked), to measure ways of doing its per-byte work one at
// a time. Writes the same entries as bbspost.
//
//   bbspost_core [--mode lines|body|writev|blob] [--rules none|line|chunk]
//                [--chunk KiB] [--thread] [--hint MB] [--sync] [--unlink]
//                <input> <spool file>
//
// --mode lines   every line copied into the batch on its own (as bbspost)
// --mode body    a message's body lines, contiguous in the read buffer,
//                copied into the batch with one copy per run of lines that
//                need no change
// --mode writev  the batch gathered as pieces: what is built anew in a
//                small buffer, the body runs as spans of the read buffer,
//                written with writev
// --mode blob    as body, but where a chunk holds no stray bytes and no
//                bare LF the body is searched from '/' to '/' instead of
//                from line end to line end
// --rules        adds the tests of the output rules: each line tested for
//                stray bytes on its own (line), or each chunk once (chunk)
// --chunk        bytes per read (default 256 KiB)
// --thread       batches written on a thread of their own
// --hint MB      the writing to disk started every MB megabytes
// --sync         the output flushed at the end; --unlink the input deleted
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ascii.h"
#include "mailfile.h"
#include "reader.h"

namespace {

using proto::Line;
using proto::Piece;
using proto::Reader;

enum class Mode { kLines, kBody, kWritev, kBlob };
enum class Rules { kNone, kLine, kChunk };

constexpr std::size_t kBatch = 256 * 1024;

std::string_view FromToken(std::string_view line) {
  std::string_view value = mailfile::ValueStart(line);
  std::size_t begin = value.find_first_not_of("@.");
  if (begin == std::string_view::npos) return {};
  std::size_t end = value.find_first_of("@.", begin);
  return value.substr(begin, end - begin);
}

// Writes batches on a thread of its own while the next one is built: the
// kernel's part of a write (page cache, copy) overlaps the converting.
// Batches go out in order, one at a time.
class Writer {
 public:
  Writer(int fd, std::size_t hint) : fd_(fd), hint_(hint) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Writer() { Finish(); }

  // Takes the bytes of full for writing and leaves an empty buffer in it.
  bool Put(std::string& full) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !busy_; });
    std::swap(full, pending_);
    full.clear();
    busy_ = true;
    work_.notify_one();
    return ok_;
  }

  // Waits for the last batch; false when a write failed.
  bool Finish() {
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return !busy_; });
      stop_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return busy_ || stop_; });
      if (!busy_) return;
      lock.unlock();
      bool ok = proto::WriteAll(fd_, pending_.data(), pending_.size());
      written_ += pending_.size();
      if (hint_ != 0 && written_ >= hint_) {
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        written_ = 0;
      }
      lock.lock();
      ok_ = ok_ && ok;
      busy_ = false;
      done_.notify_one();
    }
  }

  int fd_;
  std::size_t hint_;
  std::size_t written_ = 0;
  std::string pending_;
  bool busy_ = false, stop_ = false, ok_ = true;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::thread thread_;
};

// The output: whole entries gathered into writes of about kBatch bytes.
class Batch {
 public:
  Batch(int fd, Mode mode, Reader& in, std::size_t hint, bool thread)
      : fd_(fd), mode_(mode), in_(in), hint_(hint) {
    if (thread) writer_ = std::make_unique<Writer>(fd, hint);
  }

  // Waits for what the writer thread still writes.
  bool Finish() { return writer_ ? writer_->Finish() : true; }

  // Bytes built anew.
  void Own(std::string_view bytes) {
    if (mode_ != Mode::kWritev) {
      bytes_.append(bytes);
      return;
    }
    if (!pieces_.empty() && pieces_.back().own &&
        pieces_.back().at + pieces_.back().size == own_.size()) {
      pieces_.back().size += bytes.size();
    } else {
      pieces_.push_back({true, own_.size(), bytes.size()});
    }
    own_.append(bytes);
    size_ += bytes.size();
  }

  // Bytes of the input at file offset at, which stay pinned until written.
  void Span(std::uint64_t at, std::size_t size) {
    if (mode_ != Mode::kWritev) {
      bytes_.append(in_.At(at), size);
      return;
    }
    PinFrom(at);
    if (!pieces_.empty() && !pieces_.back().own &&
        pieces_.back().at + pieces_.back().size == at) {
      pieces_.back().size += size;
    } else {
      pieces_.push_back({false, at, size});
    }
    size_ += size;
  }

  // Keeps the input from at on for a span to come.
  void PinFrom(std::uint64_t at) {
    if (first_span_ == kNone) {
      first_span_ = at;
      in_.Pin(at);
    }
  }

  // The end of an entry: writes when enough is gathered.
  bool Commit() {
    std::size_t size = mode_ == Mode::kWritev ? size_ : bytes_.size();
    if (size >= kBatch || pieces_.size() >= 1000) return Flush();
    return true;
  }

  bool Flush() {
    if (writer_) return writer_->Put(bytes_);
    if (mode_ != Mode::kWritev) {
      bool ok = proto::WriteAll(fd_, bytes_.data(), bytes_.size());
      Hint(bytes_.size());
      bytes_.clear();
      return ok;
    }
    bool ok = proto::WriteGathered(fd_, pieces_, own_, in_, size_, iov_);
    pieces_.clear();
    own_.clear();
    size_ = 0;
    first_span_ = kNone;
    in_.Unpin();
    return ok;
  }

 private:
  // Starts the writing to disk every hint_ bytes (0: never).
  void Hint(std::size_t written) {
    written_ += written;
    if (hint_ != 0 && written_ >= hint_) {
      ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      written_ = 0;
    }
  }

  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  int fd_;
  Mode mode_;
  Reader& in_;
  std::string bytes_;
  std::string own_;
  std::vector<Piece> pieces_;
  std::vector<iovec> iov_;
  std::size_t size_ = 0;
  std::uint64_t first_span_ = kNone;
  std::size_t hint_;
  std::size_t written_ = 0;
  std::unique_ptr<Writer> writer_;
};

// The body lines up to the end line; false at the end of the text.
bool CopyBody(Reader& in, Batch& out, Mode mode, Rules rules) {
  Line line;
  std::uint64_t run = 0;  // a run of lines taken as they stand
  std::size_t run_size = 0;
  auto end_run = [&] {
    if (run_size > 0) out.Span(run, run_size);
    run_size = 0;
  };
  bool ended = false;
  while (in.Next(line)) {
    if (line.size == 3 && line.text[0] == '/' &&
        mailfile::IsEndLine(line.view())) {
      ended = true;
      break;
    }
    bool change =
        rules != Rules::kNone &&
        proto::NeedsChange(line, rules == Rules::kChunk && in.clean());
    if (mode == Mode::kLines || !line.crlf || change) {
      end_run();
      if (line.crlf && !change) {
        out.Span(line.offset, line.size + 2);
      } else {
        out.Own(line.view());  // (the rules' changes would go here)
        out.Own("\r\n");
      }
      continue;
    }
    if (run_size == 0) {
      run = line.offset;
      if (mode == Mode::kBody) in.Pin(run);
      if (mode == Mode::kWritev) out.PinFrom(run);
    }
    run_size += line.size + 2;
  }
  end_run();
  if (mode == Mode::kBody) in.Unpin();
  return ended;
}

bool StartsEndOrAbort(const char* p) {
  return p[0] == '/' && ((LowerAscii(p[1]) == 'e' && LowerAscii(p[2]) == 'x') ||
                         (LowerAscii(p[1]) == 'a' && LowerAscii(p[2]) == 'b'));
}

// The body as one piece: in chunks without stray bytes or bare LFs only a
// '/' can make a line special, so the search goes from '/' to '/' instead
// of from line end to line end. Falls back to lines for anything else.
bool CopyBodyBlob(Reader& in, Batch& out, Rules rules) {
  const std::uint64_t start = in.offset();
  in.Pin(start);
  in.MarkClean();
  std::uint64_t from = start;
  for (;;) {
    in.SkipTo(from);
    std::uint64_t slash = in.Find('/');
    if (slash == Reader::kNone || !in.all_clean() || !in.Ensure(slash + 5)) {
      break;
    }
    std::uint64_t line = in.LineStart(slash, start);
    const char* p = in.At(slash);
    if (line == slash && mailfile::IsEndLine(std::string_view(p, 3)) &&
        p[3] == '\r' && p[4] == '\n') {
      out.Span(start, slash - start);
      in.SkipTo(slash + 5);
      in.Unpin();
      return true;
    }
    if (rules != Rules::kNone && (slash - line) % 79 == 0 &&
        StartsEndOrAbort(p)) {
      break;  // a line to build anew
    }
    from = slash + 1;
  }
  in.SkipTo(start);  // line by line, as the lines need
  bool more = CopyBody(in, out, Mode::kBody, rules);
  in.Unpin();
  return more;
}

bool Convert(Reader& in, Batch& out, Mode mode, Rules rules) {
  Line line;
  bool more = in.Next(line);
  std::string head;
  while (more) {
    std::optional<std::string> to, fr;
    bool first = true;
    for (;; first = false) {
      if (!first) {
        if (!in.Next(line)) return out.Flush();
        if (mailfile::IsEndLine(line.view()))
          return out.Flush();  // no Subject:
      }
      std::string_view text = line.view();
      if (mailfile::IsHeader(text, mailfile::kSubject)) break;
      if (mailfile::IsHeader(text, mailfile::kTo)) {
        to = std::string(mailfile::ValueStart(text));
      } else if (mailfile::IsHeader(text, mailfile::kFrom)) {
        fr = std::string(FromToken(text));
      }
    }
    head.assign("SP ").append(to ? *to : "(null)").append(" < ");
    head.append(fr ? *fr : "(null)").append("\r\n");
    std::string_view subject = mailfile::ValueStart(line.view());
    if (mailfile::IsEndLine(subject)) head += ' ';
    head.append(subject).append("\r\n");
    out.Own(head);
    more = mode == Mode::kBlob ? CopyBodyBlob(in, out, rules)
                               : CopyBody(in, out, mode, rules);
    out.Own("/EX\r\n");
    if (!out.Commit()) return false;
    more = more && in.Next(line);
  }
  return out.Flush();
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::kLines;
  Rules rules = Rules::kNone;
  std::size_t chunk = 256 * 1024;
  bool unlink = false, sync = false, thread = false;
  std::size_t hint = 0;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; ++i) {
    std::string_view a = argv[i];
    if (a == "--unlink" || a == "--sync" || a == "--thread") {
      (a == "--sync" ? sync : a == "--thread" ? thread : unlink) = true;
      continue;
    }
    std::string_view v = argv[++i];
    if (a == "--mode") {
      mode = v == "body"     ? Mode::kBody
             : v == "writev" ? Mode::kWritev
             : v == "blob"   ? Mode::kBlob
                             : Mode::kLines;
    } else if (a == "--hint") {
      hint = std::strtoul(argv[i], nullptr, 10) << 20;
    } else if (a == "--chunk") {
      chunk = std::strtoul(argv[i], nullptr, 10) * 1024;
    } else if (a == "--rules") {
      rules = v == "line"    ? Rules::kLine
              : v == "chunk" ? Rules::kChunk
                             : Rules::kNone;
    }
  }
  if (argc - i != 2) {
    std::fputs("usage: bbspost_core [options] <input> <spool file>\n", stderr);
    return 2;
  }
  Reader in(chunk, rules == Rules::kChunk || mode == Mode::kBlob);
  if (!in.Open(argv[i])) return 1;
  int fd = ::open(argv[i + 1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return 1;
  if (thread && mode == Mode::kWritev) return 2;  // spans are the reader's
  Batch out(fd, mode, in, hint, thread);
  bool converted = Convert(in, out, mode, rules);
  if (!out.Finish() || !converted || (sync && ::fsync(fd) != 0) ||
      ::close(fd) != 0) {
    return 1;
  }
  if (unlink && ::unlink(argv[i]) != 0) return 1;
  return 0;
}
