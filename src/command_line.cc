/*
 * Looks through the arguments and, when one asks for the usage or the version, writes that text
 * and turns the outcome of write and flush into the exit status.
 */
#include "command_line.h"

#include <cerrno>
#include <string>

#include "stderr_line.h"

#ifndef PROGRAM_VERSION
#error "PROGRAM_VERSION comes from the build (the project's version)"
#endif

namespace cli {

Asked WhatIsAsked(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help") return Asked::kHelp;
    if (arg == "--version") return Asked::kVersion;
  }
  return Asked::kRun;
}

std::string_view Version() { return PROGRAM_VERSION; }

std::optional<int> HelpOrVersion(int argc, const char* const* argv,
                                 std::string_view program,
                                 std::string_view usage, int failed,
                                 std::FILE* out) {
  Asked asked = WhatIsAsked(argc, argv);
  if (asked == Asked::kRun) return std::nullopt;
  std::string text(usage);
  if (asked == Asked::kVersion) {
    text.assign(program).append(" ").append(Version()).append("\n");
  }
  // Cleared so that an older error is not reported; a failure that sets no errno is told as EIO.
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Flushed even after a short write: a small text may still sit in the stream's buffer, so a full
  // disk can show up only here.
  if (std::fflush(out) == 0 && written) return 0;
  // A usage that never reached its reader is no success.
  Say(std::string(program) + ": " +
      Why("cannot write standard output", errno != 0 ? errno : EIO) + "\n");
  return failed;
}

}  // namespace cli
