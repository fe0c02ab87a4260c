// bbspost crashed at every file-system operation, by a kill or a power
// cut, and run once more: the station must end exactly as after a run that
// never crashed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "bbspost.h"
#include "crash_explorer.h"
#include "numbered.h"

namespace {

using crash::Message;

// Several control lines; two inputs into one spool file; one that stops
// at a message without "Subject:" line; spool files that hold entries and
// end in Ctrl-Z; an entry larger than a page; enough for two batches of
// 256 KiB.
dos::SimDisk::State Station() {
  dos::SimDisk disk;
  crash::LayStation(
      disk, "A.OUT,MYCALL,ONE.IN\r\nB.OUT,x,TWO.IN\r\nC.OUT,x,ONE.IN\r\n");
  std::string a = Message("a0") + Message("a1", crash::Text(5000));
  for (int i = 2; i < 20; ++i)
    a += Message(Numbered("a", i), crash::Text(15000));
  disk.WriteFile("/bbs/A.OUT", a);
  disk.WriteFile("/bbs/B.OUT",
                 Message("b0") + Message("b1") +
                     "To: t\r\nFrom: f@x\r\nno subject\r\n/EX\r\n" +
                     Message("b2"));
  disk.WriteFile("/bbs/C.OUT", Message("c0") + Message("c1"));
  disk.WriteFile("/drive/pktspool/ONE.IN",
                 "SP OLD < x\r\nold\r\nbody\r\n/EX\r\n\x1a");
  disk.WriteFile("/drive/pktspool/TWO.IN",
                 "SP OLD2 < y\r\nold\r\n/EX\r\n\x1a\x1a");
  return disk.state();
}

int Bbspost() {
  setenv("MYCALL", "MYSTN", 1);
  return PostAll(std::getenv("MYCALL"));
}

void Print(const char* what, const crash::Figures& f) {
  std::printf(
      "bbspost, %s: %d crash points, %d crash states, %d runs from them, %d "
      "failed\n",
      what, f.points, f.states, f.recoveries, f.failures);
}

TEST(BbspostCrashTest, EveryOperationAndTheRecoveringRunToo) {
  crash::Explorer explorer(Station(), Bbspost);
  crash::Figures f = explorer.Everywhere(/*nested=*/!crash::kSanitized);
  Print(crash::kSanitized
            ? "every operation (sanitizer build: the next run uncrashed)"
            : "every operation, then every operation of the next run",
        f);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GT(f.points, 40);
}

TEST(BbspostCrashTest, ChainsOfCrashes) {
  crash::Explorer explorer(Station(), Bbspost);
  crash::Figures f = explorer.Chains(300, 6, 20261220u);
  Print("chains of up to six crashes", f);
  EXPECT_EQ(f.failures, 0);
}

}  // namespace
