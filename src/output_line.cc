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

// Fewer than three bytes that the bytes behind them may make an end.
bool MayBeginEnd(std::string_view text, const Reader& r) {
  auto front_of = [&](std::string_view word) {
    return EqualsNoCase(text, word.substr(0, text.size()));
  };
  return !text.empty() && text.size() < 3 &&
         (front_of("/EX") || (r.abort && front_of("/AB")));
}

// Appends text without the one to three bytes given to kept, each byte
// compared with them directly: long lines go through here.
void AppendWithout(std::string& kept, std::string_view text,
                   std::string_view bytes) {
  kept.reserve(kept.size() + text.size());
  const char a = bytes.front(), b = bytes.back();
  const char c3 = bytes.size() > 2 ? bytes[1] : b;
  for (char c : text) {
    if (c != a && c != b && c != c3) kept.push_back(c);
  }
}

std::string Without(std::string_view text, std::string_view bytes) {
  std::string kept;
  AppendWithout(kept, text, bytes);
  return kept;
}

// Appends line with a blank in front of each piece that the reader would
// take for an end; the pieces are counted on the line as written, so a
// blank moves the pieces behind it. col is where on the line as written
// it begins, moved on. With more of the line to come, the bytes at a
// piece's start that those behind them may make an end are left out;
// returns how much of line was added.
std::size_t AddGuarded(std::string& out, std::string_view line, const Reader& r,
                       std::size_t& col, bool more) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::string_view rest = line.substr(at);
    if (r.piece == 0 ? col == 0 : col % r.piece == 0) {
      if (more && MayBeginEnd(rest, r)) break;
      if (TakenForEnd(rest, r)) {
        out.push_back(' ');
        ++col;
      }
    }
    std::size_t room = r.piece == 0 ? rest.size() : r.piece - col % r.piece;
    std::string_view part = rest.substr(0, room);
    out.append(part);
    at += part.size();
    col += part.size();
  }
  return at;
}

}  // namespace

// The text comes without the bytes that go; what of it is undecided
// waits in held_ for the next piece: a CR at its end, which is a doubled
// line end when the line ends behind it, or the front of an end at a
// piece's start.
void LineInPieces::Add(std::string& out, std::string_view piece, bool last) {
  const Reader& r = entry_ ? kBbs : kMailSoftware;
  // In a buffer of its own, so that no piece takes memory anew.
  text_.swap(held_);
  held_.clear();
  AppendWithout(text_, piece, entry_ ? kNulCtrlZ : kCtrlZ);
  std::string_view line = text_;
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
    if (!last) held_.push_back('\r');  // held_ is empty here
  }
  for (;;) {
    std::size_t cr = line.find('\r');
    std::string_view part = line.substr(0, cr);
    bool open = cr == std::string_view::npos && !last && held_.empty();
    std::size_t added = AddGuarded(out, part, r, col_, open);
    if (cr == std::string_view::npos) {
      held_.insert(0, part.substr(added));
      return;
    }
    out.append("\r\n");
    col_ = 0;
    line.remove_prefix(cr + 1);
  }
}

bool EntryLineLooked(std::string_view line, bool no_controls) {
  return !SlashStartsAPiece(line, kBbs) &&
         (no_controls || !HasAny(line, kNulCrCtrlZ));
}

void AddEntryLine(std::string& out, std::string_view line) {
  LineInPieces(true).Add(out, line, true);
}

void AddEntryHead(std::string& out, std::string_view line, bool no_controls) {
  if (EntryLinePlain(line, no_controls)) {
    out.append(line);
  } else {
    std::size_t col = 0;
    AddGuarded(out, Without(line, kNulCrCtrlZ), kBbs, col, false);
  }
}

// Only the bytes: its first one is no '/'.
bool ReplyLineLooked(std::string_view line) { return !HasAny(line, kCrCtrlZ); }

void AddReplyLine(std::string& out, std::string_view line) {
  LineInPieces(false).Add(out, line, true);
}

void AddReplyValue(std::string& out, std::string_view value) {
  if (HasAny(value, kCrCtrlZ)) {
    out.append(Without(value, kCrCtrlZ));
  } else {
    out.append(value);
  }
}

}  // namespace mailfile
