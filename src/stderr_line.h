// The one-line diagnostics on standard error: "program: file: what".
#ifndef STDERR_LINE_H_
#define STDERR_LINE_H_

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
inline void AppendShown(std::string& shown, std::string_view value) {
  constexpr std::size_t kShown = 40;
  constexpr char kHex[] = "0123456789abcdef";
  std::string_view front = value.substr(0, kShown);
  shown.push_back('"');
  // Printable bytes a run at a time: a value is shown for every message
  // that a file's run sets aside.
  for (std::size_t at = 0;;) {
    std::size_t end = at;
    while (end < front.size() &&
           static_cast<unsigned char>(front[end]) >= 0x20 && front[end] != 0x7F)
      ++end;
    shown.append(front.substr(at, end - at));
    if (end == front.size()) break;
    auto u = static_cast<unsigned char>(front[end]);
    const char escaped[] = {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
    shown.append(escaped, sizeof escaped);
    at = end + 1;
  }
  shown.append(value.size() > kShown ? "...\"" : "\"");
}

inline std::string Shown(std::string_view value) {
  std::string shown;
  AppendShown(shown, value);
  return shown;
}

#endif  // STDERR_LINE_H_
