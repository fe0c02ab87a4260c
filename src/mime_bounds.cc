#include "mime_bounds.h"

#include <algorithm>
#include <cstring>

namespace mailside {

namespace {

// Enough of a line's start to tell a field name (the longest in use are
// some 40 bytes; 76 fit a line as RFC 5322 wants it).
constexpr std::size_t kHead = 80;

// "name:" at the line's start: printable ASCII but ':' in front of a ':'.
bool MayBeField(std::string_view head) {
  std::size_t colon = head.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (head[i] < '!' || head[i] > '~') return false;
  }
  return true;
}

}  // namespace

void BoundsScan::Feed(std::string_view bytes) {
  while (!cut_ && !bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    std::size_t part = found == nullptr
                           ? bytes.size()
                           : static_cast<const char*>(found) - bytes.data();
    if (head_.size() < kHead) {
      head_.append(bytes.substr(0, std::min(part, kHead - head_.size())));
    }
    line_size_ += part;
    if (found == nullptr) return;
    line_size_ += 1;
    EndOfLine();
    bytes.remove_prefix(part + 1);
  }
}

void BoundsScan::Finish() {
  if (!cut_ && line_size_ > 0) EndOfLine();
}

void BoundsScan::EndOfLine() {
  std::string_view head = head_;
  bool folded = after_header_ && !head.empty() &&
                (head.front() == ' ' || head.front() == '\t');
  bool field = folded || MayBeField(head);
  if (field) {
    ++header_lines_;
    header_bytes_ += line_size_;
  }
  if (head.starts_with("--")) ++boundary_lines_;
  after_header_ = field;
  if (header_lines_ > bounds_.header_lines ||
      header_bytes_ > bounds_.header_bytes ||
      boundary_lines_ > bounds_.boundary_lines) {
    cut_ = true;
    end_ = line_start_;
    return;
  }
  line_start_ += line_size_;
  line_size_ = 0;
  head_.clear();
}

}  // namespace mailside
