/*
 * Checks which argument decides, what text comes out and which status is returned. The first test
 * calls the scan alone; the others go through Ask, which captures the output in a temporary file
 * or sends it to a stream of the test's choice.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using cli::Asked;

TEST(CommandLineTest, FirstHelpOrVersionWinsOthersAreIgnored) {
  const struct {
    std::vector<const char*> args;  // behind the program's name
    Asked asked;
  } cases[] = {
      {{}, Asked::kRun},
      {{"x", "-h", "--HELP", "--help=1", "-help", "--"}, Asked::kRun},
      {{"--help"}, Asked::kHelp},
      {{"--version"}, Asked::kVersion},
      {{"x", "--version", "--help"}, Asked::kVersion},
      {{"--", "--help", "--version"}, Asked::kHelp},
  };
  // The scan starts at argv[1], so a program name has to stand in front of the row's arguments.
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(cli::WhatIsAsked(static_cast<int>(argv.size()), argv.data()),
              c.asked)
        << testing::PrintToString(c.args);
  }
}

// What HelpOrVersion writes, into a file, and the status it gives.
struct Written {
  std::optional<int> status;
  std::string text;
};

// Without out, the text goes to a temporary file and is read back. A stream passed in stays open
// for its caller, and text stays empty.
Written Ask(std::vector<const char*> argv, std::FILE* out = nullptr) {
  std::FILE* file = out ? out : std::tmpfile();
  Written w;
  // The failure status is 7 so that it cannot be mistaken for the 0 of success.
  w.status = cli::HelpOrVersion(static_cast<int>(argv.size()), argv.data(),
                                "prog", "usage: prog\n", 7, file);
  if (out) return w;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;)
    w.text.push_back(static_cast<char>(c));
  std::fclose(file);
  return w;
}

TEST(CommandLineTest, PrintsTheUsageOrTheVersion) {
  EXPECT_FALSE(Ask({"prog", "x"}).status);
  EXPECT_EQ(Ask({"prog", "x"}).text, "");
  Written help = Ask({"prog", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.text, "usage: prog\n");
  Written version = Ask({"prog", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.text, "prog " + std::string(cli::Version()) + "\n");
  EXPECT_FALSE(cli::Version().empty());
}

TEST(CommandLineTest, AFailedWriteIsNoSuccess) {
  // This device accepts the open but fails writes with ENOSPC, so the error reaches HelpOrVersion
  // through the stream, at the latest when it flushes.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  testing::internal::CaptureStderr();
  Written w = Ask({"prog", "--help"}, full);
  std::string said = testing::internal::GetCapturedStderr();
  std::fclose(full);
  EXPECT_EQ(w.status, 7);
  EXPECT_EQ(said,
            "prog: cannot write standard output: No space left on "
            "device\n");
}

}  // namespace
