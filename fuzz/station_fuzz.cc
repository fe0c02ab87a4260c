// Fuzzes a whole run of bbspost, in-process on the simulated disk: the
// control file, the inputs it names, what a killed run left (its run lock,
// its BBS lock) and leases granted or not, then a crash at an operation
// the input chooses, in one of the ways a kill or a power cut may leave
// the disk. The oracle is the crash explorer's: the run that follows the
// crash must leave every file, its mode and owner as a run that never
// crashed does, and a run on a finished station must change nothing.
//
// Input: three option bytes, then the control file, "A.OUT" and "B.OUT",
// apart by the two bytes "\xff\xff".
//   byte 0: bits 0-1 what stands at "mail.lck" (nothing, the lock of a
//           killed run, a foreign lock older than the BBS's wait, a lock
//           of a killed run beside its ".mail.lck.new"); bit 2 no lease;
//           bit 3 the run lock ".a.out.lock" of a killed run
//   byte 1: the operation the crash comes instead of
//   byte 2: which of the states the crash leaves
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bbspost.h"
#include "disk.h"
#include "sim_disk.h"

namespace {

constexpr std::int64_t kSecond = 1000 * 1000 * 1000;

void Check(bool ok) {
  if (!ok) abort();
}

// The parts of rest apart by "\xff\xff": up to three.
std::vector<std::string> Parts(std::string_view rest) {
  std::vector<std::string> parts;
  while (parts.size() < 2) {
    std::size_t at = rest.find("\xff\xff");
    if (at == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 2);
  }
  parts.emplace_back(rest);
  return parts;
}

dos::SimDisk::State Station(std::uint8_t options,
                            const std::vector<std::string>& parts) {
  dos::SimDisk disk;
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive/pktspool");
  disk.WriteFile("/bbs/BBSPOST.DAT", parts[0]);
  if (parts.size() > 1) disk.WriteFile("/bbs/A.OUT", parts[1]);
  if (parts.size() > 2) disk.WriteFile("/bbs/B.OUT", parts[2]);
  // Process ids of the disks begin at 1000: this one never ran.
  const std::string dead = "999\n";
  switch (options & 3) {
    case 1:
      disk.WriteFile("/drive/pktspool/mail.lck", dead);
      break;
    case 2:
      disk.WriteFile("/drive/pktspool/mail.lck", "");
      disk.SetModified("/drive/pktspool/mail.lck", disk.Now() - 400 * kSecond);
      break;
    case 3:
      disk.WriteFile("/drive/pktspool/.mail.lck.new", dead);
      disk.WriteFile("/drive/pktspool/mail.lck", dead);
      break;
  }
  if (options & 4) disk.RefuseLeases();
  if (options & 8) disk.WriteFile("/bbs/.a.out.lock", dead);
  return disk.state();
}

struct Run {
  int status = 0;
  std::map<std::string, std::string> files, modes;
};

Run RunOn(dos::SimDisk& disk) {
  disk.SetCwd("/bbs");
  dos::UseDisk(&disk);
  Run r;
  r.status = PostAll("MYSTN");
  dos::UseDisk(nullptr);
  r.files = disk.Files();
  r.modes = disk.Modes();
  return r;
}

bool Same(const Run& a, const Run& b) {
  return a.files == b.files && a.modes == b.modes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  setenv("DOSDRIVE", "/drive", 1);
  setenv("MYCALL", "MYSTN", 1);
  const std::vector<std::string> parts = Parts(
      std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
  const dos::SimDisk::State station = Station(data[0], parts);

  dos::SimDisk clean(station);
  const Run reference = RunOn(clean);
  dos::SimDisk finished(clean.state());
  const Run idle = RunOn(finished);
  Check(Same(idle, reference));

  dos::SimDisk crashed(station);
  crashed.CrashAt(data[1]);
  RunOn(crashed);
  if (!crashed.crashed()) return 0;
  std::vector<dos::SimDisk::State> states = crashed.CrashStates();
  dos::SimDisk after(states[data[2] % states.size()]);
  const Run r = RunOn(after);
  Check(Same(r, reference));
  Check(r.status == reference.status || r.status == idle.status);
  return 0;
}
