// Crash-state exploration for the programs run in-process on a simulated
// disk: a run is crashed at every file-system operation, in every way a
// kill or a power cut may leave the disk (see sim_disk.h); the next run,
// from each of those states, must leave the station exactly as a run that
// never crashed, and say the same, or say what a run on the finished
// station says where it set nothing aside itself (what the crashed run
// had still to say is lost with it). The recovering run is crashed in
// turn.
#ifndef CRASH_EXPLORER_H_
#define CRASH_EXPLORER_H_

#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bbs_lock.h"
#include "delivery.h"
#include "sim_disk.h"

namespace crash {

// Whether the sanitizers are built in: a run then costs about ten times as
// much, and the crash tests crash the recovering runs only in chains.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// One run of a program on the current disk; returns its exit status.
using Program = std::function<int()>;

// What of a station is compared: the files as a test sees them (for one,
// what a program handed to another, with what may stand twice there
// weeded out). None: the files as they are.
using Files = std::map<std::string, std::string>;
using View = std::function<Files(Files)>;

struct Result {
  int status = 0;
  std::string err;                           // what it said
  std::map<std::string, std::string> files;  // the station after it
  std::map<std::string, std::string> modes;  // and its modes and owners
  int ops = 0;  // the mutating operations it did, or did before the crash
};

// Runs program on disk, in the station directory /bbs, with the drive
// root /drive.
Result RunOn(dos::SimDisk& disk, const Program& program);

// A run of program on a disk made from state, which must end with status
// 0 and say nothing; the disk as it leaves it.
dos::SimDisk QuietRun(const dos::SimDisk::State& state, const Program& program);

// What a run of program from state leaves, once a writer that held the
// file at path open all the while has added bytes to it.
dos::SimDisk::State RunThenAppend(const dos::SimDisk::State& state,
                                  const Program& program,
                                  const std::string& path,
                                  const std::string& bytes);

// What a run of program from state leaves, once the writer outside the
// runs that holds a file open (the one of state.writers) has added bytes
// to it and let go of it.
dos::SimDisk::State RunThenLetGo(const dos::SimDisk::State& state,
                                 const Program& program,
                                 const std::string& bytes);

// Lines of body text with 8-bit characters, n bytes or a little more.
std::string Text(std::size_t n);

// Lays out a station on disk: /bbs with the control file BBSPOST.DAT
// holding control, and the spool directory /drive/pktspool.
void LayStation(dos::SimDisk& disk, const std::string& control);

// A message with the id as addressee, sender and subject, and the body.
std::string Message(const std::string& id, const std::string& body = "");

// For its lifetime the BBS's lock is given back after every batch, as
// it is between the holds of a conversion larger than one hold.
class TakePerBatch {
 public:
  TakePerBatch() : hold_(dos::TheLockPolicy().hold) {
    dos::TheLockPolicy().hold = 1;
  }
  ~TakePerBatch() { dos::TheLockPolicy().hold = hold_; }
  TakePerBatch(const TakePerBatch&) = delete;
  TakePerBatch& operator=(const TakePerBatch&) = delete;

 private:
  std::size_t hold_;
};

// Entries go out in pieces of n bytes while it lives: the pieces of one
// entry and the crashes between them.
class SmallPieces {
 public:
  explicit SmallPieces(std::size_t n = 4096) : piece_(dos::TheEntryPiece()) {
    dos::TheEntryPiece() = n;
  }
  ~SmallPieces() { dos::TheEntryPiece() = piece_; }
  SmallPieces(const SmallPieces&) = delete;
  SmallPieces& operator=(const SmallPieces&) = delete;

 private:
  std::size_t piece_;
};

struct Figures {
  int points = 0;      // crash points tried
  int states = 0;      // crash states the next run started from
  int apart = 0;       // of them, power cuts that treat files apart
  int recoveries = 0;  // runs from them, crashed ones included
  int failures = 0;
};

// Two runs at once on one disk, of first and second: first is killed at
// every operation (a kill, not a power cut: second lives on), second
// starting right before it, so that it works beside first or waits for
// what first holds until the kill frees it; then second runs to its end.
// A last run of first and of second must then leave what clean runs one
// after the other leave: every file the same, with the same mode and
// owner, but the outputs (files with
// entries), where the entries of each source (told by source) must stand
// once and in the same order. Runs of second that had to wait are counted
// in waited. The last runs must say what the clean ones say, or what runs
// on the finished station say where they set nothing aside, unless
// told_anywhere: where the programs tell of messages set aside, which run
// says those lines depends on where the kill came (but one of the last
// runs that set a message aside says something).
struct AtOnceFigures {
  int points = 0;
  int waited = 0;
  int failures = 0;
};
AtOnceFigures AtOnce(const dos::SimDisk::State& station, const Program& first,
                     const Program& second,
                     const std::function<char(std::string_view)>& source,
                     bool told_anywhere = false, const View& view = {});

class Explorer {
 public:
  Explorer(dos::SimDisk::State station, Program program, View view = {});

  // Crashes the first run at every operation and runs once more from each
  // state; with nested, crashes that recovering run at every operation
  // too and runs once more from each of those. The power cuts that treat
  // files apart (State::apart) are many: their recovering runs are not
  // crashed, nor are they among the states a recovering run's crash
  // leaves.
  Figures Everywhere(bool nested);

  // Chains of up to depth crashes at random points, chosen by seed, then
  // a run to the end.
  Figures Chains(int chains, int depth, unsigned seed);

  // Where the program tells of each message set aside as it goes, a run
  // after a crash tells only of what is left: its lines need only stand,
  // in order, among the clean run's.
  void ToldAnywhere() { told_anywhere_ = true; }

 private:
  // Runs from state (crashed at op when op >= 0) and returns the states
  // the crash left; ops is set to the operations the run did.
  std::vector<dos::SimDisk::State> Crash(const dos::SimDisk::State& state,
                                         int op, int& ops,
                                         bool apart = true) const;
  // A clean run from state, compared with the reference.
  void Finish(const dos::SimDisk::State& state, const std::string& how,
              Figures& f) const;

  // Whether the set-aside files stand in state as the reference run left
  // them: a run from there sets nothing aside.
  bool AsideAsBefore(const dos::SimDisk::State& state) const;

  Files Seen(const dos::SimDisk& disk) const {
    return view_ ? view_(disk.Files()) : disk.Files();
  }

  dos::SimDisk::State station_;
  Program program_;
  View view_;
  Result reference_;
  Result idle_;            // of a run on the station the reference run left
  Files reference_aside_;  // the set-aside files the reference run left
  bool told_anywhere_ = false;
};

}  // namespace crash

#endif  // CRASH_EXPLORER_H_
