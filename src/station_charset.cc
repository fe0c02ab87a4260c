/*
 * Converts UTF-8 through one iconv descriptor per object, or copies it unchanged when there is
 * none. Convert joins each piece to the bytes held from the one before and keeps back only an
 * unfinished character. The call with last set settles those too and returns the descriptor to its
 * initial state, so the object can take another text.
 */
#include "station_charset.h"

#include <cerrno>

#include "ascii.h"

namespace mailside {

namespace {

const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

bool IsUtf8(std::string_view charset) {
  return EqualsNoCase(charset, "UTF-8") || EqualsNoCase(charset, "UTF8");
}

}  // namespace

bool CharsetKnown(std::string_view charset) {
  if (IsUtf8(charset)) return true;
  iconv_t cd = iconv_open(std::string(charset).c_str(), "UTF-8");
  if (cd == kNone) return false;
  iconv_close(cd);
  return true;
}

StationCharset::StationCharset(std::string_view charset)
    : cd_(IsUtf8(charset) ? kNone
                          : iconv_open(std::string(charset).c_str(), "UTF-8")) {
}

StationCharset::~StationCharset() {
  if (cd_ != kNone) iconv_close(cd_);
}

void StationCharset::Convert(std::string_view piece, std::string& out,
                             bool last) {
  if (cd_ == kNone) {
    out.append(piece);
    return;
  }
  held_.append(piece);
  char* in = held_.data();
  std::size_t in_left = held_.size();
  char buffer[4096];
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    std::size_t done = iconv(cd_, &in, &in_left, &to, &to_left);
    out.append(buffer, to - buffer);
    if (done != static_cast<std::size_t>(-1)) break;
    // The buffer is full, but its bytes are already in out, so the next round reuses it from the
    // start.
    if (errno == E2BIG) continue;
    if (errno == EINVAL && !last) break;  // cut character: wait for the rest
    // No character of the station's, or no UTF-8: one byte goes as '?',
    // and the rest of a UTF-8 character with it.
    out.push_back('?');
    ++in;
    --in_left;
    // Continuation bytes (10xxxxxx) go with their lead byte: E2 82 AC gives one '?', not three.
    while (in_left > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
      ++in;
      --in_left;
    }
  }
  // Drops what was consumed: of "a" and C3 with last false, only C3 stays.
  held_.erase(0, held_.size() - in_left);
  if (last) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    iconv(cd_, nullptr, nullptr, &to, &to_left);  // a stateful charset's end
    out.append(buffer, to - buffer);
    held_.clear();
  }
}

std::string StationCharset::Whole(std::string_view text) {
  std::string out;
  Convert(text, out, true);
  return out;
}

}  // namespace mailside
