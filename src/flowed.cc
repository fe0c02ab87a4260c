#include "flowed.h"

namespace mailside {

namespace {

// A flowed line longer than this is written as it stands, a hard line:
// flowed lines are short (RFC 3676 wants 78 bytes), so only hostile text
// reaches it.
constexpr std::size_t kLongest = 64 * 1024;

}  // namespace

void Unflow::Add(std::string_view utf8) {
  while (!utf8.empty()) {
    std::size_t lf = utf8.find('\n');
    line_.append(utf8.substr(0, lf));
    if (lf == std::string_view::npos) {
      if (line_.size() > kLongest) {
        if (soft_) out_.EndLine();
        soft_ = false;
        out_.Add(line_);
        line_.clear();
        depth_ = static_cast<std::size_t>(-1);  // joins nothing
      }
      return;
    }
    EndOfLine();
    utf8.remove_prefix(lf + 1);
  }
}

void Unflow::Finish() {
  if (!line_.empty()) EndOfLine();
  out_.EndLine();
}

void Unflow::EndOfLine() {
  std::string_view line = line_;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (depth_ == static_cast<std::size_t>(-1)) {  // the rest of a long line
    out_.Add(line);
    out_.Add("\n");
    depth_ = 0;
    line_.clear();
    return;
  }
  std::size_t depth = line.find_first_not_of('>');
  if (depth == std::string_view::npos) depth = line.size();
  std::string_view text = line.substr(depth);
  if (text.starts_with(' ')) text.remove_prefix(1);  // stuffing
  bool soft = text.ends_with(' ') && text != "-- ";
  if (soft && delsp_) text.remove_suffix(1);
  if (soft_ && depth != depth_) out_.Add("\n");
  if (!soft_ || depth != depth_) {
    out_.Add(std::string(depth, '>'));
    if (depth > 0) out_.Add(" ");
  }
  out_.Add(text);
  if (!soft) out_.Add("\n");
  soft_ = soft;
  depth_ = depth;
  line_.clear();
}

}  // namespace mailside
