// Reading a DOS text file line by line.
//
// CR LF (or a bare LF) ends a line; a CR not followed by LF is an ordinary
// character; the first Ctrl-Z byte ends the readable text. Lines are read
// whole whatever their length, and every other byte, NUL included, is kept.
#ifndef TEXT_READER_H_
#define TEXT_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dos {

struct Line {
  std::string_view text;  // without its line end
  bool ended = false;     // a line end closed it (only a last line lacks one)
  bool crlf = false;      // that line end was CR LF, right behind text
  std::uint64_t offset = 0;  // where the line begins in the file
};

class TextReader {
 public:
  TextReader() = default;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  // Opens the file at path to read from offset, where a line begins;
  // returns 0 or the errno of the failure.
  int Open(const std::string& path, std::uint64_t offset = 0);

  // Hands out the next line, valid until the following call. False at the
  // end of the readable text, or on a read error (then error() tells).
  bool Next(Line& line);

  int error() const { return error_; }

  // After the end of the file was reached: the file has grown since, so
  // someone wrote more behind the text that was read. False after a
  // Ctrl-Z, which ends the text for good.
  bool Grown() const;

  // Where the next line begins in the file: the end of what was handed out.
  std::uint64_t offset() const { return buf_offset_ + begin_; }

  // After the end of the file was reached: its writer is done with it (see
  // at_rest.h) and wrote nothing behind what was read, so the text read is
  // all there is. Asked again, it gives the same answer.
  bool AtRest();

 private:
  bool Fill();  // reads more bytes behind the buffered ones; false at end

  int fd_ = -1;
  int error_ = 0;
  bool at_end_ = false;  // end of file or Ctrl-Z reached
  bool ctrl_z_ = false;
  std::string buf_;
  std::size_t begin_ = 0;         // first byte not yet handed out
  std::size_t end_ = 0;           // end of the bytes read
  std::uint64_t buf_offset_ = 0;  // file offset of buf_[0]
  std::optional<bool> at_rest_;
};

}  // namespace dos

#endif  // TEXT_READER_H_
