// A BBS importing a spool file, in a process of its own, as the BBS was
// measured to: one entry per pass, passes a few ms apart, each under its
// lock (looked for, then made with O_CREAT|O_EXCL, removed at the end of
// the pass), an offset kept from pass to pass, and the file deleted 75 to
// 105 us after the lock of the pass that reads to its end. While another's
// lock stands it looks again 0.1 s later. A pass that loses the race for
// the lock (made by another between its look and its create) aborts the
// import: the next one begins again at the start of the file, and stores
// again what was stored already. An entry that ends with the file before
// its end line is dropped, and the file deleted.
#ifndef BBS_IMPORTER_H_
#define BBS_IMPORTER_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace bbs {

// The entry at the start of bytes, read as the BBS reads one (see
// bbs_model.h): stored is empty for one it rejects or aborts.
struct EntryRead {
  enum class Kind { kNone, kPartial, kWhole };
  Kind kind = Kind::kNone;
  std::size_t size = 0;  // bytes it takes, its end line included
  std::string stored;    // what the BBS stores of it
};
EntryRead ReadEntry(std::string_view bytes);

struct ImporterSetup {
  std::string spool;    // the file it imports
  std::string lock;     // its lock
  std::string stored;   // where every entry it stores is appended
  std::string again;    // and where those it stores once more after a lost race
  std::string figures;  // where it leaves its figures at the end
  unsigned seed = 0;
};

struct ImporterFigures {
  long passes = 0;      // passes that took the lock
  long stored = 0;      // entries stored, again ones too
  long again = 0;       // entries stored again after a lost race
  long partial = 0;     // entries dropped at the end of the file
  long lost_races = 0;  // passes that found a lock made after their look
  long waits = 0;       // looks that found another's lock
  long deletes = 0;     // files deleted at their end
};

class Importer {
 public:
  explicit Importer(ImporterSetup setup) : s_(std::move(setup)) {}
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  void Start();
  // Waits until the spool file is taken up to its end and gone, or
  // max_ms have passed, then ends the process. False after a timeout.
  bool Finish(int max_ms);
  ImporterFigures figures() const;

 private:
  ImporterSetup s_;
  pid_t pid_ = -1;
};

}  // namespace bbs

#endif  // BBS_IMPORTER_H_
