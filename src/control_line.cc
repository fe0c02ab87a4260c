/*
 * Cuts a control line into views of the caller's text, which must outlive them, and checks owner
 * and mode of the open control file.
 */
#include "control_line.h"

#include <cstdio>

#include "ascii.h"
#include "disk.h"
#include "stderr_line.h"

Field NextToken(std::string_view& rest, std::string_view delims) {
  std::size_t begin = FindInSet(rest, delims, false);
  if (begin == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  // For the last token end is npos; the length is then too large, and substr stops at the end of
  // the text.
  std::size_t end = FindInSet(rest, delims, true, begin);
  std::string_view token = rest.substr(begin, end - begin);
  rest =
      end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return token;
}

ControlFields SplitControlLine(std::string_view line) {
  ControlFields c;
  c.infile = NextToken(line, ",");
  c.mod = NextToken(line, ",");
  // Not split further: ",,A.OUT,x,S,T" leaves "S,T", while "A.OUT,m," leaves nothing and so no
  // field.
  if (!line.empty()) c.mod2.emplace(line);  // to the line end
  return c;
}

std::string Untrusted(const dos::TextReader& set) {
  dos::FileStat st;
  if (int err = set.Stat(st)) return Why("cannot read", err);
  if (st.uid != dos::TheDisk().UserId() && st.uid != 0) {
    return "not trusted: owned by user " + std::to_string(st.uid) +
           ", neither this user nor root";
  }
  // The write bits of group and others: 0644 passes, 0664 and 0646 do not.
  if (st.mode & 022) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", st.mode);
    return std::string(
               "not trusted: writable by others than its owner (mode ") +
           mode + ")";
  }
  return {};
}
