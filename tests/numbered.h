// Numbered names for test mail: "m12", "F7.OUT".
#ifndef NUMBERED_H_
#define NUMBERED_H_

#include <string>
#include <string_view>

// prefix, the decimal number n, then suffix. Built by appending: g++ 12
// at -O2 and above takes "m" + std::to_string(n) for a copy that may
// overlap and warns (-Wrestrict), though none can.
inline std::string Numbered(std::string_view prefix, long long n,
                            std::string_view suffix = {}) {
  std::string name(prefix);
  name += std::to_string(n);
  name += suffix;
  return name;
}

#endif  // NUMBERED_H_
