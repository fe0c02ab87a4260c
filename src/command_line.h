// The command line of the station's programs: they run without options,
// ignoring their arguments, except that "--help" and "--version" print
// the usage or the version and end the program before it touches
// anything.
#ifndef COMMAND_LINE_H_
#define COMMAND_LINE_H_

#include <cstdio>
#include <optional>
#include <string_view>

namespace cli {

// What the arguments (argv[1] on) ask for: the first "--help" or
// "--version" among them; every other argument is ignored.
enum class Asked { kRun, kHelp, kVersion };
Asked WhatIsAsked(int argc, const char* const* argv);

// The version of the programs, as the build gives it ("0.1.0").
std::string_view Version();

// For main: when the arguments ask for the usage or the version, writes
// it to out and returns the exit status: 0, or failed when it cannot be
// written (a line on standard error says why). None when the program is
// to run. usage is the text of --help, line ends included.
std::optional<int> HelpOrVersion(int argc, const char* const* argv,
                                 std::string_view program,
                                 std::string_view usage, int failed,
                                 std::FILE* out = stdout);

}  // namespace cli

#endif  // COMMAND_LINE_H_
