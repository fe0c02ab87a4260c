// Fuzzes the DOS text reader: whatever the bytes, the lines it hands out,
// written back with CR LF, are the readable text (up to the first Ctrl-Z)
// with only its line ends made CR LF, and each line is where it says.
//
// Input: two option bytes, then the bytes of the file. Fuzzed inputs are
// short, so a filler may go in front of them to make them straddle a
// buffer refill (the reader reads some KiB at a time):
//   byte 0: bit 0 filler on, bit 1 filler of two lines instead of one,
//           bits 2-3 the refill boundary, 16 KiB << n
//   byte 1: how many bytes before that boundary the fuzzed bytes begin
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail_model.h"
#include "scratch_dir.h"
#include "text_reader.h"

namespace {

std::string FileBytes(const std::uint8_t* data, std::size_t size) {
  const model::Input in = model::TakeOptions(data, size, 2);
  const std::uint8_t opt = in.options[0], before = in.options[1];
  std::string bytes;
  if (opt & 1) {
    std::size_t length = (std::size_t{16} << 10 << ((opt >> 2) & 3)) - before;
    bytes.assign(length, 'x');
    // A line end halfway: the refill then has to move the unread bytes.
    if (opt & 2) bytes.replace(length / 2, 2, "\r\n");
  }
  bytes.append(in.file);
  return bytes;
}

// LF alone becomes CR LF; everything else stays as it is.
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t lf = text.find('\n', begin);
    if (lf == std::string_view::npos) lf = text.size();
    out.append(text.substr(begin, lf - begin));
    bool cr = lf > 0 && text[lf - 1] == '\r';
    if (lf < text.size()) out.append(cr ? "\n" : "\r\n");
    begin = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const ScratchDir dir;
  const std::string bytes = FileBytes(data, size);
  dir.Write("f", bytes);

  dos::TextReader reader;
  model::Expect(reader.Open(dir.Path("f")) == 0, "cannot open");
  std::string written;
  std::vector<model::Line> want = model::Lines(bytes);
  std::size_t count = 0;
  dos::Line line;
  while (reader.Next(line)) {
    model::Expect(count < want.size(), "a line beyond the readable text");
    const model::Line& w = want[count++];
    model::ExpectBytes(line.text, w.text, "line text");
    model::Expect(line.ended == w.ended, "line end");
    model::Expect(line.offset == w.offset, "line offset");
    std::size_t next = count < want.size() ? want[count].offset
                                           : model::Readable(bytes).size();
    model::Expect(reader.offset() == next, "offset behind the line");
    written.append(line.text);
    if (line.ended) written.append("\r\n");
  }
  model::Expect(reader.error() == 0, "read error");
  model::Expect(count == want.size(), "lines missing");
  model::Expect(!reader.Next(line), "a line after the end");
  model::ExpectBytes(written, WithCrLf(model::Readable(bytes)),
                     "text written back");
  return 0;
}
