// One-line diagnostics on standard error: "program: file: what".
#ifndef REPORT_H_
#define REPORT_H_

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// The line that tells what went wrong with file; names may hold any byte.
inline std::string Complaint(std::string_view program, std::string_view file,
                             std::string_view what) {
  std::string line(program);
  line.append(": ").append(file).append(": ").append(what).append("\n");
  return line;
}

inline void Say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The text for err; the refusals of a file that is not taken (see
// dos::OpenSafe) tell what was found there.
inline const char* ErrorText(int err) {
  switch (err) {
    case ELOOP:
      return "a symbolic link, which is not followed";
    case EMEDIUMTYPE:
      return "not a regular file";
    case EMLINK:
      return "a file of more than one link";
    case ESTALE:
      return "replaced while it was opened";
    case EUSERS:
      return "a file of another user";
    default:
      return std::strerror(err);
  }
}

// what, followed by the text for err.
inline std::string Why(std::string_view what, int err) {
  return std::string(what) + ": " + ErrorText(err);
}

// A value as a line about it shows it: quoted, cut when long, and with
// its control characters as \xNN, so that the line stays one line. Built
// by appending: g++ 12 at -O2 takes "\"" + std::string(...) for a copy
// that may overlap (-Wrestrict).
inline std::string Shown(std::string_view value) {
  constexpr std::size_t kShown = 40;
  std::string shown = "\"";
  for (char c : value.substr(0, kShown)) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      shown.push_back(c);
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    shown.append("\\x").append(1, kHex[u >> 4]).append(1, kHex[u & 15]);
  }
  shown.append(value.size() > kShown ? "...\"" : "\"");
  return shown;
}

#endif  // REPORT_H_
