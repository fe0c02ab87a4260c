// Fuzzes the DOS text reader: whatever the bytes, the lines it hands out,
// written back with CR LF, are the readable text (up to the Ctrl-Z bytes
// that run to the end of the file) without its other Ctrl-Z bytes and
// with only its line ends made CR LF, and each line is where it says.
// Bytes appended behind the end are growth, read from where the reader
// stopped.
//
// Input: two option bytes, then the bytes of the file. Fuzzed inputs are
// short, so a filler may go in front of them to make them straddle a
// buffer refill (the reader reads 256 KiB at a time):
//   byte 0: bit 0 filler on, bit 1 filler of two lines instead of one,
//           bits 2-3 the refill boundary, 64 KiB << n, bit 4 filler
//           ending in 4 KiB of Ctrl-Z
//   byte 1: how many bytes before that boundary the fuzzed bytes begin
#include <algorithm>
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
    std::size_t length = (std::size_t{64} << 10 << ((opt >> 2) & 3)) - before;
    bytes.assign(length, 'x');
    // Ctrl-Z bytes up to the fuzzed ones: the reader must read on to tell
    // stray ones from the end-of-file mark.
    if (opt & 0x10) {
      std::size_t run = std::min<std::size_t>(length, 4096);
      bytes.replace(length - run, run, run, '\x1a');
    }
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

// Mail appended behind what was read, as a writer would: the reader
// sees the file grown, and a reader from where it stopped (in front of
// the end-of-file mark) reads the rest of the file as the model splits it.
void CheckGrowth(const ScratchDir& dir, const dos::TextReader& reader,
                 const std::string& before) {
  model::Expect(!reader.Grown(), "grown before anything was appended");
  const std::size_t from = reader.offset();
  model::Expect(from == model::Readable(before).size(), "offset at the end");
  const std::string bytes = before + "z\r\n";
  dir.Write("f", bytes);
  model::Expect(reader.Grown(), "growth not seen");
  dos::TextReader rest;
  model::Expect(rest.Open(dir.Path("f"), from) == 0, "cannot open");
  dos::Line line;
  for (const model::Line& w : model::Lines(bytes.substr(from))) {
    model::Expect(rest.Next(line), "line of the rest missing");
    model::ExpectBytes(line.text, w.text, "line of the rest");
    model::Expect(line.offset == from + w.offset, "offset in the rest");
  }
  model::Expect(!rest.Next(line), "a line beyond the rest");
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
    model::Expect(line.stray == w.stray, "a stray Ctrl-Z told");
    model::Expect(!line.plain || w.text.find_first_of(std::string_view(
                                     "\0\r", 2)) == std::string::npos,
                  "a line said plain holds NUL or CR");
    model::Expect(
        !line.crlf ||
            std::string_view(line.text.data() + line.text.size(), 2) == "\r\n",
        "CR LF behind a line that ended in it");
    std::size_t next = count < want.size() ? want[count].offset
                                           : model::Readable(bytes).size();
    model::Expect(reader.offset() == next, "offset behind the line");
    written.append(line.text);
    if (line.ended) written.append("\r\n");
  }
  model::Expect(reader.error() == 0, "read error");
  model::Expect(count == want.size(), "lines missing");
  model::Expect(!reader.Next(line), "a line after the end");
  model::ExpectBytes(written,
                     WithCrLf(model::Without(model::Readable(bytes), "\x1a")),
                     "text written back");
  CheckGrowth(dir, reader, bytes);
  return 0;
}
