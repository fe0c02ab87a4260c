#include "output_line.h"

#include <algorithm>

#include "ascii.h"

namespace mailfile {

namespace {

// How the reader of an output tests lines: the length of the pieces it
// tests as if each began a line (0: only the line's start), and whether
// it knows the abort line too.
struct Reader {
  std::size_t piece;
  bool abort;
};
constexpr Reader kBbs = {kBbsPiece, true};
constexpr Reader kMailSoftware = {0, false};

constexpr std::string_view kNulCtrlZ("\0\x1a", 2);
constexpr std::string_view kNulCrCtrlZ("\0\r\x1a", 3);
constexpr std::string_view kCtrlZ("\x1a", 1);
constexpr std::string_view kCrCtrlZ("\r\x1a", 2);

// One search of text per byte, each fast, where find_first_of would make
// one of bytes per byte of text.
bool HasAny(std::string_view text, std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [&](char c) {
    return text.find(c) != std::string_view::npos;
  });
}

// A '/' where a piece begins: only then can a piece read as an end.
bool SlashStartsAPiece(std::string_view line, const Reader& r) {
  if (r.piece == 0) return !line.empty() && line.front() == '/';
  for (std::size_t at = 0; at < line.size(); at += r.piece) {
    if (line[at] == '/') return true;
  }
  return false;
}

bool TakenForEnd(std::string_view text, const Reader& r) {
  if (text.size() < 3 || text.front() != '/') return false;
  std::string_view word = text.substr(0, 3);
  return EqualsNoCase(word, "/EX") || (r.abort && EqualsNoCase(word, "/AB"));
}

std::string Without(std::string_view text, std::string_view bytes) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (bytes.find(c) == std::string_view::npos) kept.push_back(c);
  }
  return kept;
}

// Appends line with a blank in front of each piece that the reader would
// take for an end; the pieces are counted on the line as written, so a
// blank moves the pieces behind it.
void AddGuarded(std::string& out, std::string_view line, const Reader& r) {
  const std::size_t start = out.size();
  for (std::size_t at = 0; at < line.size();) {
    if (TakenForEnd(line.substr(at), r)) out.push_back(' ');
    std::size_t room =
        r.piece == 0 ? line.size() : r.piece - (out.size() - start) % r.piece;
    std::string_view part = line.substr(at, room);
    out.append(part);
    at += part.size();
  }
}

// Appends line as the lines its lone CRs make, each guarded, joined by CR
// LF.
void AddBrokenAtCr(std::string& out, std::string_view line, const Reader& r) {
  if (line.ends_with('\r')) line.remove_suffix(1);  // a doubled line end
  for (;;) {
    std::size_t cr = line.find('\r');
    AddGuarded(out, line.substr(0, cr), r);
    if (cr == std::string_view::npos) return;
    out.append("\r\n");
    line.remove_prefix(cr + 1);
  }
}

}  // namespace

bool EntryLineLooked(std::string_view line, bool no_controls) {
  return !SlashStartsAPiece(line, kBbs) &&
         (no_controls || !HasAny(line, kNulCrCtrlZ));
}

void AddEntryLine(std::string& out, std::string_view line) {
  AddBrokenAtCr(out, Without(line, kNulCtrlZ), kBbs);
}

void AddEntryHead(std::string& out, std::string_view line) {
  if (EntryLinePlain(line)) {
    out.append(line);
  } else {
    AddGuarded(out, Without(line, kNulCrCtrlZ), kBbs);
  }
}

// Only the bytes: its first one is no '/'.
bool ReplyLineLooked(std::string_view line) { return !HasAny(line, kCrCtrlZ); }

void AddReplyLine(std::string& out, std::string_view line) {
  AddBrokenAtCr(out, Without(line, kCtrlZ), kMailSoftware);
}

void AddReplyValue(std::string& out, std::string_view value) {
  if (HasAny(value, kCrCtrlZ)) {
    out.append(Without(value, kCrCtrlZ));
  } else {
    out.append(value);
  }
}

}  // namespace mailfile
