// rebound crashed at every file-system operation, by a kill or a power
// cut, and run once more: the station must end exactly as after a run that
// never crashed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "crash_explorer.h"
#include "numbered.h"
#include "rebound.h"

namespace {

std::string Message(const std::string& id, const std::string& body = "") {
  return "From: " + id + "@x\r\nTo: ECHO@here\r\nSubject: " + id +
         " test\r\n\r\n" + body + "Hello " + id + "\r\n/EX\r\n";
}

// A queue of messages, one larger than a page and enough for two batches
// of 256 KiB, into an ECHO.IN that holds a reply and ends in Ctrl-Z; tail
// follows them.
dos::SimDisk::State Station(const std::string& tail) {
  dos::SimDisk disk;
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive");
  std::string queue = "\r\n" + Message("q0") + Message("q1", crash::Text(5000));
  for (int i = 2; i < 18; ++i) {
    queue += Message(Numbered("q", i), crash::Text(16000));
  }
  disk.WriteFile("/bbs/ECHO.OUT", queue + tail);
  disk.WriteFile(
      "/bbs/ECHO.IN",
      "To:  old\r\nFrom: ECHO @ MYSTN\r\nSubject: old\r\n/EX\r\n\x1a");
  return disk.state();
}

// A message too long to answer, set aside between others.
std::string TooLong() {
  std::string lines;
  for (int i = 0; i < 1024; ++i) lines += "x\r\n";
  return "From: long@x\r\n" + lines + "/EX\r\n" + Message("r0");
}

int Rebound() {
  setenv("MYCALL", "MYSTN", 1);
  return AnswerQueue();
}

void Explore(const std::string& what, const std::string& tail) {
  crash::Explorer explorer(Station(tail), Rebound);
  crash::Figures f = explorer.Everywhere(/*nested=*/!crash::kSanitized);
  std::printf(
      "rebound, %s%s: %d crash points, %d crash states, %d runs from them, "
      "%d failed\n",
      what.c_str(),
      crash::kSanitized ? " (sanitizer build: the next run uncrashed)" : "",
      f.points, f.states, f.recoveries, f.failures);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GT(f.points, 15);
  f = explorer.Chains(200, 6, 20261220u);
  std::printf("rebound, %s, chains of up to six crashes: %d runs, %d failed\n",
              what.c_str(), f.recoveries, f.failures);
  EXPECT_EQ(f.failures, 0);
}

TEST(ReboundCrashTest, QueueAnsweredToItsEnd) { Explore("whole queue", ""); }

TEST(ReboundCrashTest, QueueWithATooLongMessageSetAside) {
  Explore("queue with a message set aside", TooLong());
}

}  // namespace
