// Case folding as DOS names and mail headers know it: ASCII letters only.
#ifndef ASCII_H_
#define ASCII_H_

#include <string_view>

inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Where the first byte of s from from on stands that is (in) or is not
// (!in) one of set, or npos. For the short values and sets of a header:
// string_view's find_first_of calls memchr on set for every byte of s.
inline std::size_t FindInSet(std::string_view s, std::string_view set, bool in,
                             std::size_t from = 0) {
  for (std::size_t i = from; i < s.size(); ++i) {
    bool found = false;
    for (char c : set) found = found || s[i] == c;
    if (found == in) return i;
  }
  return std::string_view::npos;
}

#endif  // ASCII_H_
