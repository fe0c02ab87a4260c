// Fuzzes the progress record: as bytes to parse, and as the record an
// interrupted bbspost run left beside its work file, in-process on the
// simulated disk.
//
// A record is trusted only when it is whole, of this version, and names
// the very work file and conversion it stands beside. Any other leaves
// the mail converted once more from its start: the spool file then holds
// what it held and every entry of the work file, in order.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bbspost.h"
#include "disk.h"
#include "progress.h"
#include "sim_disk.h"

namespace {

constexpr std::string_view kOld = "SP OLD < X\r\nold\r\n/EX\r\n";

std::string Message(int i) {
  std::string id = std::to_string(i);
  return "To: T" + id + "\r\nFrom: f" + id + "@x\r\nSubject: s" + id +
         "\r\n\r\nbody " + id + "\r\n/EX\r\n";
}

std::string Entry(int i) {
  std::string id = std::to_string(i);
  return "SP T" + id + " < f" + id + "\r\ns" + id + "\r\n\r\nbody " + id +
         "\r\n/EX\r\n";
}

void Check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<dos::Progress> p = dos::ParseProgress(bytes);
  // What is taken for a record is exactly what a record is written as.
  if (p) Check(dos::FormatProgress(*p) == bytes);

  dos::SimDisk disk;
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive/pktspool");
  disk.WriteFile("/bbs/BBSPOST.DAT", "A.OUT,x,ONE.IN\r\n");
  disk.WriteFile("/drive/pktspool/ONE.IN", std::string(kOld));
  disk.WriteFile("/bbs/.a.out.work", Message(0) + Message(1) + Message(2));
  disk.WriteFile("/bbs/.a.out.record", std::string(bytes));
  dos::FileStat work, out;
  Check(disk.LStat("/bbs/.a.out.work", work) == 0);
  Check(disk.LStat("/drive/pktspool/ONE.IN", out) == 0);
  bool trusted = p && p->input == work.id &&
                 p->key == "bbspost\n\\pktspool\\ONE.IN\nFrom:";

  disk.SetCwd("/bbs");
  setenv("DOSDRIVE", "/drive", 1);
  dos::UseDisk(&disk);
  int status = PostAll(nullptr);
  dos::UseDisk(nullptr);

  Check(status == 0);
  Check(!disk.ReadFile("/bbs/.a.out.work") &&
        !disk.ReadFile("/bbs/.a.out.record"));
  // A trusted record that says the conversion began further on is taken
  // at its word; any other gives every entry once.
  if (!trusted || p->from == 0) {
    Check(disk.ReadFile("/drive/pktspool/ONE.IN") ==
          std::string(kOld) + Entry(0) + Entry(1) + Entry(2));
  }
  return 0;
}
