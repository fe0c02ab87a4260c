#include "text_reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "at_rest.h"
#include "disk.h"

namespace dos {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr char kCtrlZ = 0x1A;

}  // namespace

TextReader::~TextReader() {
  if (fd_ >= 0) TheDisk().Close(fd_);
}

int TextReader::Open(const std::string& path, std::uint64_t offset) {
  buf_offset_ = offset;
  fd_ = TheDisk().Open(path, O_RDONLY, 0);
  if (fd_ < 0) return errno;
  FileStat st;
  if (TheDisk().Stat(fd_, st) == 0 && st.directory) {
    TheDisk().Close(fd_);
    fd_ = -1;
    return EISDIR;  // no text in it; say so before any reading starts
  }
  return 0;
}

bool TextReader::Fill() {
  if (at_end_ || fd_ < 0) return false;
  if (begin_ > 0) {  // drop what was handed out before growing
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    buf_offset_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < kChunk) buf_.resize(end_ + kChunk);
  std::int64_t n;
  do {
    n = TheDisk().PRead(fd_, buf_.data() + end_, buf_.size() - end_,
                        buf_offset_ + end_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0) error_ = errno;
    at_end_ = true;
    return false;
  }
  const char* stop = static_cast<const char*>(
      std::memchr(buf_.data() + end_, kCtrlZ, static_cast<std::size_t>(n)));
  if (stop != nullptr) {
    n = stop - (buf_.data() + end_);
    at_end_ = ctrl_z_ = true;
  }
  end_ += static_cast<std::size_t>(n);
  return true;
}

bool TextReader::Grown() const {
  FileStat st;
  return fd_ >= 0 && error_ == 0 && !ctrl_z_ && TheDisk().Stat(fd_, st) == 0 &&
         st.size > buf_offset_ + end_;
}

bool TextReader::Next(Line& line) {
  std::size_t scanned = begin_;
  for (;;) {
    const char* lf = static_cast<const char*>(
        std::memchr(buf_.data() + scanned, '\n', end_ - scanned));
    if (lf != nullptr) {
      std::size_t stop = static_cast<std::size_t>(lf - buf_.data());
      std::size_t len = stop - begin_;
      bool crlf = len > 0 && buf_[stop - 1] == '\r';
      if (crlf) --len;
      line = {std::string_view(buf_.data() + begin_, len), true, crlf,
              buf_offset_ + begin_};
      begin_ = stop + 1;
      return true;
    }
    // No line end up to end_: only the bytes still to come need a look,
    // or a long line is searched again for every chunk added to it.
    std::size_t kept = end_ - begin_;
    if (!Fill()) break;
    scanned = begin_ + kept;  // Fill may have moved the unread bytes
  }
  if (error_ != 0 || begin_ == end_) return false;
  line = {std::string_view(buf_.data() + begin_, end_ - begin_), false, false,
          buf_offset_ + begin_};
  begin_ = end_;
  return true;
}

bool TextReader::AtRest() {
  // The look for more comes last: waiting for a writer gives it time.
  if (!at_rest_)
    at_rest_ = fd_ >= 0 && error_ == 0 && dos::AtRest(fd_) && !Grown();
  return *at_rest_;
}

}  // namespace dos
