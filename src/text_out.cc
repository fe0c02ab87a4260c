#include "text_out.h"

namespace mailside {

namespace {

// A line longer than this goes to the rules in pieces, so that a line of
// any length takes no more memory.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

std::string OneLine(std::string_view text) {
  std::string line;
  bool blank = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      blank = !line.empty();
      continue;
    }
    if (blank && line.back() != ' ') line.push_back(' ');
    blank = false;
    line.push_back(c);
  }
  return line;
}

TextOut::TextOut(std::string_view charset, std::size_t limit)
    : station_(charset), limit_(limit) {}

void TextOut::Add(std::string_view utf8) {
  while (!utf8.empty()) {
    std::size_t lf = utf8.find('\n');
    std::string_view part = utf8.substr(0, lf);
    station_.Convert(part, line_, false);
    if (lf == std::string_view::npos) {
      if (line_.size() >= kPiece) {
        AddPiece(line_, false);
        line_.clear();
      }
      return;
    }
    station_.Convert({}, line_, true);
    AddPiece(line_, true);
    line_.clear();
    utf8.remove_prefix(lf + 1);
  }
}

void TextOut::EndLine() {
  station_.Convert({}, line_, true);
  if (!line_.empty() || open_) {
    AddPiece(line_, true);
    line_.clear();
  }
}

void TextOut::Line(std::string_view utf8) {
  EndLine();
  Add(OneLine(utf8));
  Add("\n");
}

void TextOut::Finish() { EndLine(); }

void TextOut::AddPiece(std::string_view station, bool last) {
  written_.clear();
  pieces_.Add(written_, station, last);
  if (last) {
    written_.append("\r\n");
    pieces_ = mailfile::LineInPieces(true);
  }
  open_ = !last;
  // The cap holds whole lines: the one that crosses it is kept up to the
  // piece that crosses it, and ended there, so that no text ends inside a
  // line (the end line behind it would join that line); the rest is only
  // counted.
  if (size_ <= limit_) {
    text_.append(written_);
  } else if (last && !text_.empty() && text_.back() != '\n') {
    text_.append("\r\n");
  }
  size_ += written_.size();
}

}  // namespace mailside
