// One-line diagnostics on standard error: "program: file: what".
#ifndef REPORT_H_
#define REPORT_H_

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

// what, followed by the system's text for err.
inline std::string Why(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

#endif  // REPORT_H_
