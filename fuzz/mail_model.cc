/*
 * Supplies the model against which a fuzz target checks a mail converter's output, plus the
 * helpers that set up a run and report a mismatch. Input bytes are split by TakeOptions, cut into
 * lines by Lines, and turned by EntryLine, EntryHead, ReplyLine and the like into the text the
 * converter is expected to write. Without drops bytes the output must not carry, and Guarded keeps
 * ordinary text from reading as an end line. Blocks takes real output apart again, and Expect and
 * ExpectBytes abort the process on the first difference.
 */
#include "mail_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

namespace model {

namespace {

constexpr char kCtrlZ = 0x1A;

char Folded(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// bytes as C escapes, cut to a length that still reads in a log.
std::string Shown(std::string_view bytes) {
  constexpr std::size_t kMax = 600;
  std::string out;
  // The limit counts input bytes, so 600 unprintable ones still give 2400 characters and the dots.
  for (std::size_t i = 0; i < bytes.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // A backslash is doubled so that it can't be mistaken for the start of an escape.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > kMax) out += "...";
  return out;
}

}  // namespace

Input TakeOptions(const std::uint8_t* data, std::size_t size,
                  std::size_t count) {
  Input in;
  // Input shorter than count yields fewer options and an empty file, never a read past the data.
  std::size_t taken = std::min({size, count, std::size(in.options)});
  for (std::size_t i = 0; i < taken; ++i) in.options[i] = data[i];
  in.file = {reinterpret_cast<const char*>(data) + taken, size - taken};
  return in;
}

// Only Ctrl-Z at the very end is cut; one further in stays and is dealt with line by line in
// Lines.
std::string_view Readable(std::string_view bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == kCtrlZ) --end;
  return bytes.substr(0, end);
}

// Offsets count bytes as they stand in the input, dropped ones included: "a\r\n\x1a/EX\r\nb" gives
// lines at 0, 3 and 9. Text that ends in LF gets no empty line after it.
std::vector<Line> Lines(std::string_view bytes) {
  std::string_view text = Readable(bytes);
  std::vector<Line> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t lf = text.find('\n', begin);
    bool ended = lf != std::string_view::npos;
    std::string_view raw =
        text.substr(begin, ended ? lf - begin : std::string_view::npos);
    std::string line = Without(raw, std::string_view(&kCtrlZ, 1));
    // Taken before the CR is dropped, so that an ordinary CR LF doesn't mark the line as stray.
    bool stray = line.size() != raw.size();
    // A last line without LF keeps its CR.
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back({std::move(line), ended, begin, stray});
    if (!ended) break;
    begin = lf + 1;
  }
  return lines;
}

namespace {

constexpr std::size_t kPiece = 79;  // the BBS tests lines in such pieces

// Compares the first three bytes only, so "/EXTRA" reads as an end too, while a shorter rest never
// does.
bool ReadsAsEnd(std::string_view at, bool abort_too) {
  std::string_view head = at.substr(0, 3);
  return SameNoCase(head, "/EX") || (abort_too && SameNoCase(head, "/AB"));
}

// line with a blank in front of each piece (every piece bytes of the line
// as written; the whole line when piece is 0) that reads as an end.
std::string Guarded(std::string_view line, std::size_t piece, bool abort_too) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // The blank counts towards its piece. With pieces of 79, a line of 82 bytes ending in "/EX"
    // has that at the start of its second piece and becomes 83 bytes long.
    if (ReadsAsEnd(line.substr(i), abort_too)) out += ' ';
    if (piece == 0) return out.append(line.substr(i));
    // The body must run once before the test, as an unguarded piece starts with out.size() at a
    // multiple of piece.
    do {
      out += line[i++];
    } while (i < line.size() && out.size() % piece != 0);
  }
  return out;
}

// A lone CR last goes; the others break text into lines, each guarded.
std::string BrokenAtCr(std::string text, std::size_t piece, bool abort_too) {
  // Just one CR goes: "a\r/EX\r" becomes "a\r\n /EX", and the caller adds the final line end.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::string out;
  std::size_t begin = 0;
  for (;;) {
    std::size_t cr = text.find('\r', begin);
    std::string_view part = std::string_view(text).substr(
        begin, cr == std::string::npos ? std::string::npos : cr - begin);
    out += Guarded(part, piece, abort_too);
    if (cr == std::string::npos) return out;
    out += "\r\n";
    begin = cr + 1;
  }
}

}  // namespace

std::string WithReason(std::string_view message, std::string_view reason) {
  std::size_t at = 0;
  while (message.substr(at).starts_with("\n") ||
         message.substr(at).starts_with("\r\n")) {
    at = message.find('\n', at) + 1;
  }
  // An end line that the message begins with, where the scan for it
  // began, is one of its lines: the reason goes behind it, and an end
  // line behind that when it was the only one.
  std::vector<Line> lines = Lines(message);
  bool alone = false;
  if (at == 0 && !lines.empty() && lines[0].ended && IsEnd(lines[0])) {
    at = message.find('\n') + 1;
    // "/EX\r\n" by itself gives the end line, the reason and a second "/EX", so the reason still
    // stands inside a closed message.
    alone = at == message.size();
  }
  return std::string(message.substr(0, at)) +
         "X-Set-Aside: " + std::string(reason) + "\r\n" +
         std::string(message.substr(at)) + (alone ? "/EX\r\n" : "");
}

// bytes must hold at least one byte, as the smallest element of next is read unconditionally.
std::string Without(std::string_view text, std::string_view bytes) {
  // Run by run, as the fuzzer's long lines would take long byte by byte.
  std::vector<std::size_t> next;
  // next[i] is the first place at or behind the current position where bytes[i] stands, or npos.
  for (char c : bytes) next.push_back(text.find(c));
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t cut = *std::min_element(next.begin(), next.end());
    out.append(text.substr(at, cut - at));
    if (cut == std::string_view::npos) return out;
    at = cut + 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Only a byte just passed is searched for again, so text is scanned once for each byte in
      // bytes.
      if (next[i] == cut) next[i] = text.find(bytes[i], at);
    }
  }
}

std::string EntryLine(std::string_view text) {
  // The length is given because the literal starts with NUL, which would otherwise end it at once.
  return BrokenAtCr(Without(text, std::string_view("\0\x1a", 2)), kPiece, true);
}

// CR is dropped here, not turned into a line break, since a send line or title has to stay one
// line.
std::string EntryHead(std::string_view text) {
  return Guarded(Without(text, std::string_view("\0\r\x1a", 3)), kPiece, true);
}

// Piece 0 limits the guard to the start of each line, and "/AB" passes unchanged.
std::string ReplyLine(std::string_view text) {
  return BrokenAtCr(Without(text, "\x1a"), 0, false);
}

std::string ReplyValue(std::string_view text) {
  return Without(text, "\r\x1a");
}

namespace {

// Whether text is valid UTF-8, by the code points it decodes to: each in
// its shortest form, none a surrogate or past U+10FFFF.
bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80         ? 1
                    : (c >> 5) == 6  ? 2
                    : (c >> 4) == 14 ? 3
                    : (c >> 3) == 30 ? 4
                                     : 0;
    if (n == 0 || i + n > text.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string Trim(std::string_view s) {
  std::size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(" \t") - begin + 1));
}

}  // namespace

// The result points into text, so a temporary passed in must outlive its use.
std::string_view Title(std::string_view text) {
  std::size_t cut = std::min<std::size_t>(text.size(), 60);
  if (text.size() > 60 && ValidUtf8(text)) {
    // With a two-byte character at 59 and 60, cut steps back from 60 to 59. Text that isn't valid
    // UTF-8 is cut at 60 flat.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
  }
  return text.substr(0, cut);
}

// Blanks go at both ends and around each '@', but stay inside a part: " AB @ C D " becomes "AB@C
// D".
std::string CallAsWritten(std::string_view value) {
  std::string kept = Without(value, std::string_view("\0\r\x1a", 3));
  std::string call;
  for (std::size_t begin = 0;;) {
    std::size_t at = kept.find('@', begin);
    call += Trim(std::string_view(kept).substr(begin, at - begin));
    if (at == std::string::npos) return call;
    call += '@';
    begin = at + 1;
  }
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

bool IsEnd(std::string_view text) { return SameNoCase(text, "/EX"); }

// An "/EX" that only appears once a Ctrl-Z is dropped from the line ends no message.
bool IsEnd(const Line& line) { return !line.stray && IsEnd(line.text); }

bool IsHeader(std::string_view text, std::string_view name) {
  return SameNoCase(text.substr(0, name.size()), name);
}

std::string_view Value(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = text.substr(colon + 1);
  // One blank belongs to the header's form; further ones are part of the value.
  if (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
  return value;
}

// Aborting is what makes the fuzzer keep the input as a crash.
void Expect(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "oracle: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

void ExpectBytes(std::string_view got, std::string_view want,
                 std::string_view what) {
  if (got == want) return;
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  std::fprintf(stderr, "oracle: %.*s differs from byte %zu on\n  got:  %s\n",
               static_cast<int>(what.size()), what.data(), at,
               Shown(got.substr(at)).c_str());
  std::fprintf(stderr, "  want: %s\n", Shown(want.substr(at)).c_str());
  std::abort();
}

// The blocks joined give out exactly, each with its end line; empty output gives none.
std::vector<std::string_view> Blocks(std::string_view out,
                                     std::string_view first) {
  std::vector<std::string_view> blocks;
  std::size_t block = 0, begin = 0;
  while (begin < out.size()) {
    std::size_t lf = out.find('\n', begin);
    Expect(lf != std::string_view::npos, "output ends inside a line");
    // lf > begin is tested first, as out[lf - 1] would otherwise belong to the previous line or
    // lie before the start.
    Expect(lf > begin && out[lf - 1] == '\r', "output line without CR LF");
    std::string_view text = out.substr(begin, lf - 1 - begin);
    if (begin == block) {
      Expect(text.starts_with(first), "block does not begin as it should");
    }
    begin = lf + 1;
    if (IsEnd(text)) {
      blocks.push_back(out.substr(block, begin - block));
      block = begin;
    }
  }
  Expect(block == out.size(), "output ends inside a block");
  return blocks;
}

void Clear(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::filesystem::remove_all(entry.path());
  }
}

// The old directory is opened before chdir, while "." still means it. The working directory
// belongs to the whole process, so nested objects must end in reverse order.
InDir::InDir(const std::string& dir)
    : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  Expect(back_ >= 0 && ::chdir(dir.c_str()) == 0, "cannot enter " + dir);
}

InDir::~InDir() {
  Expect(::fchdir(back_) == 0, "cannot go back");
  ::close(back_);
}

}  // namespace model
