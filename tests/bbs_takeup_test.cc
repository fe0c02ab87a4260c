// bbspost killed at every file-system operation while a BBS takes up its
// spool files: whenever no lock stands, the BBS may import a spool file to
// its end and delete it. Here it does so each time bbspost gives its lock
// back, and after the kill; in one run it also deletes a spool file in
// its end gap, just after bbspost wrote a batch into it, unread. What the
// BBS took and what is left must be every entry once, in order, as a run
// that neither was killed nor saw a BBS leaves the spool files.
//
// Only kills: a power cut takes the BBS's own imports with it too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bbspost.h"
#include "crash_explorer.h"
#include "numbered.h"

namespace {

const std::vector<std::string> kSpools = {"/drive/pktspool/ONE.IN",
                                          "/drive/pktspool/TWO.IN"};

using crash::Message;

// Two files into one spool file, one into another; enough mail in the
// first for two batches.
dos::SimDisk::State Station() {
  dos::SimDisk disk;
  crash::LayStation(
      disk, "A.OUT,MYCALL,ONE.IN\r\nB.OUT,x,TWO.IN\r\nC.OUT,x,ONE.IN\r\n");
  std::string a;
  for (int i = 0; i < 20; ++i) {
    a += Message(Numbered("a", i), crash::Text(15000));
  }
  disk.WriteFile("/bbs/A.OUT", a);
  disk.WriteFile("/bbs/B.OUT", Message("b0") + Message("b1"));
  disk.WriteFile("/bbs/C.OUT", Message("c0") + Message("c1"));
  disk.WriteFile("/drive/pktspool/ONE.IN", "SP OLD < x\r\nold\r\n/EX\r\n");
  return disk.state();
}

int Bbspost() {
  setenv("MYCALL", "MYSTN", 1);
  return PostAll(std::getenv("MYCALL"));
}

std::string LockOf(const std::string& spool) {
  return spool.substr(0, spool.rfind('.')) + ".lck";
}

// The BBS at the spool files of a disk: what it took of each.
class Bbs {
 public:
  // Imports each spool file that no lock stands beside to its end, and
  // deletes it.
  void TakeUp(dos::SimDisk& disk) {
    for (const std::string& spool : kSpools) {
      std::optional<std::string> bytes = disk.ReadFile(spool);
      if (!bytes || disk.ReadFile(LockOf(spool))) continue;
      taken_[spool] += *bytes;
      disk.Remove(spool);
    }
  }

  // Takes up a spool file whenever bbspost gives its lock back; with gap,
  // it also deletes the first spool file written to once, unread behind
  // what it had read before the write.
  void Watch(dos::SimDisk& disk, bool gap) {
    disk.AfterEachOp([this, &disk, gap](const std::string& op) {
      for (const std::string& spool : kSpools) {
        if (op == "unlink " + LockOf(spool)) TakeUp(disk);
        if (!gap || gapped_) continue;
        if (op.starts_with("write " + spool + " ")) {
          std::size_t n = std::stoul(op.substr(op.rfind(' ', op.size() - 7)));
          read_ = disk.ReadFile(spool)->size() - n;
        } else if (op == "sync " + spool && read_) {
          taken_[spool] += disk.ReadFile(spool)->substr(0, *read_);
          disk.Remove(spool);
          gapped_ = true;
        }
      }
    });
  }

  // What it took, and then what is left in the spool files.
  std::map<std::string, std::string> All(const dos::SimDisk& disk) const {
    std::map<std::string, std::string> all = taken_;
    for (const std::string& spool : kSpools) {
      all[spool] += disk.ReadFile(spool).value_or("");
    }
    return all;
  }

 private:
  std::map<std::string, std::string> taken_;
  std::optional<std::size_t> read_;  // of the file written to
  bool gapped_ = false;
};

// Everything but the spool files: the station as bbspost leaves it.
std::map<std::string, std::string> Rest(const dos::SimDisk& disk) {
  std::map<std::string, std::string> files = disk.Files();
  for (const std::string& spool : kSpools) files.erase(spool);
  return files;
}

// What is to be found at the end: what the BBS took and what is left in
// the spool files, and the rest of the station, as after a run that
// neither was killed nor saw a BBS.
struct Want {
  std::map<std::string, std::string> spools, rest;
};

// A run of bbspost from the state from, killed at op: the states the kill
// leaves, with what the BBS took by then. After a kill (killed) the BBS
// takes up first what it can.
std::vector<std::pair<dos::SimDisk::State, Bbs>> Kill(
    const dos::SimDisk::State& from, const Bbs& before, int op, bool killed,
    bool gap) {
  Bbs bbs = before;
  dos::SimDisk disk(from);
  if (killed) bbs.TakeUp(disk);
  bbs.Watch(disk, gap);
  disk.CrashAt(op);
  crash::RunOn(disk, Bbspost);
  std::vector<std::pair<dos::SimDisk::State, Bbs>> out;
  for (const dos::SimDisk::State& s : disk.CrashStates()) {
    if (s.label.starts_with("kill")) out.emplace_back(s, bbs);
  }
  return out;
}

// Runs on from state to the end, the BBS taking up as it goes; false, with
// a failure, when the station does not end as want says.
bool Finish(const dos::SimDisk::State& state, Bbs bbs, const Want& want,
            const std::string& how) {
  dos::SimDisk disk(state);
  bbs.TakeUp(disk);
  bbs.Watch(disk, false);
  crash::Result r = crash::RunOn(disk, Bbspost);
  bbs.TakeUp(disk);
  bool same = r.status == 0 && r.err.empty() && bbs.All(disk) == want.spools &&
              Rest(disk) == want.rest;
  EXPECT_TRUE(same) << how << "\n  status " << r.status << ": " << r.err;
  return same;
}

// Kills the first run at every operation and runs on from each state;
// with nested, kills that run at every operation too and runs on.
void KillEverywhere(bool gap, bool nested) {
  dos::SimDisk clean(Station());
  ASSERT_EQ(crash::RunOn(clean, Bbspost).status, 0);
  const Want want = {Bbs().All(clean), Rest(clean)};
  int points = 0, states = 0, failures = 0;
  for (int op = 0;; ++op) {
    auto kills = Kill(Station(), Bbs(), op, /*killed=*/false, gap);
    if (kills.empty()) break;
    ++points;
    for (const auto& [s, bbs] : kills) {
      ++states;
      failures += !Finish(s, bbs, want, s.label);
      for (int op2 = 0; nested && failures < 3; ++op2) {
        auto again = Kill(s, bbs, op2, /*killed=*/true, /*gap=*/false);
        if (again.empty()) break;
        for (const auto& [t, after] : again) {
          ++states;
          failures += !Finish(t, after, want, s.label + "\nthen " + t.label);
        }
      }
      if (failures >= 3) break;  // the first few tell enough
    }
  }
  std::printf(
      "bbspost and a BBS that takes up its spool files%s%s: %d kill points, "
      "%d states run on, %d failed\n",
      gap ? ", once in its end gap" : "",
      nested ? ", the recovering run killed too" : "", points, states,
      failures);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(points, 40);
}

TEST(BbsTakeUpTest, KilledAtEveryOperationAndTheRecoveringRunToo) {
  KillEverywhere(/*gap=*/false, /*nested=*/!crash::kSanitized);
}

TEST(BbsTakeUpTest, KilledAtEveryOperationAroundAnEndGap) {
  KillEverywhere(/*gap=*/true, /*nested=*/false);
}

// The BBS takes up the spool file between the takes of one conversion.
TEST(BbsTakeUpTest, KilledAtEveryOperationWithATakeOfTheLockPerBatch) {
  crash::TakePerBatch per_batch;
  for (bool gap : {false, true}) KillEverywhere(gap, /*nested=*/false);
}

}  // namespace
