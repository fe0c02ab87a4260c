// Appending to a DOS text file.
//
// Each append is one write of whole lines that end in CR LF (more where the
// system takes a part at a time, as it does from 2 GiB on). An append that
// fails is cut back, so no part of it is ever left behind.
#ifndef TEXT_APPEND_H_
#define TEXT_APPEND_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk.h"
#include "text_reader.h"

namespace dos {

// Adds text and a CR LF line end to out.
inline void AddLine(std::string& out, std::string_view text) {
  out.append(text).append("\r\n");
}

// Adds a line as read and a CR LF line end to out: in one piece when it
// ended in CR LF already, as most do.
inline void AddLine(std::string& out, const Line& line) {
  if (line.crlf) {
    out.append(line.text.data(), line.text.size() + 2);
  } else {
    AddLine(out, line.text);
  }
}

// Bytes appended between hints to write them to disk (StartWriteback):
// the flush at the end then finds most of them there already; more often
// only costs time.
inline constexpr std::size_t kWriteback = 8 * 1024 * 1024;

class TextAppender {
 public:
  TextAppender() = default;
  TextAppender(const TextAppender&) = delete;
  TextAppender& operator=(const TextAppender&) = delete;
  ~TextAppender();

  // Opens the file at path for appending (as OpenSafe takes it), creating
  // it when missing with mode 0660 less the umask. Ctrl-Z
  // bytes at its end are removed, or what is appended would stand beyond
  // the readable text; known_end, the length that an earlier append left,
  // saves looking when the file has that length still. Without known_end,
  // the front part of an entry beginning with own_head that a killed run
  // left behind the last end line is cut off too (see half_entry.h).
  // Returns 0 or the errno of the failure.
  int Open(const std::string& path,
           std::optional<std::uint64_t> known_end = std::nullopt,
           std::string_view own_head = {});

  // Appends bytes. On failure the file is cut back to its
  // length before the write and the errno is returned; 0 on success.
  int Append(std::string_view bytes);

  // Cuts the file back to length, no more than it holds; returns 0 or an
  // errno.
  int CutBack(std::uint64_t length);

  // Closes the file; returns 0 or the errno of a failed close.
  int Close();

  // Flushes what was appended; returns 0 or an errno.
  int Sync();

  // Has what was appended written to disk in the background.
  void StartWriteback() {
    if (fd_ >= 0) TheDisk().StartWriteback(fd_);
  }

  // The length of the file behind what was appended so far.
  std::uint64_t length() const { return length_; }
  // Which file it is.
  const FileId& id() const { return id_; }
  // The open made the file: it holds nothing a flush could keep, only its
  // name, which is its directory's.
  bool made() const { return made_; }

 private:
  int fd_ = -1;
  bool regular_ = false;  // a file that can be cut back
  bool made_ = false;
  std::uint64_t length_ = 0;  // and its length behind our last write
  FileId id_;
};

}  // namespace dos

#endif  // TEXT_APPEND_H_
