// bbspost crashed at every file-system operation, by a kill or a power
// cut, and run once more: the station must end exactly as after a run that
// never crashed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbspost.h"
#include "crash_explorer.h"
#include "numbered.h"

namespace {

using crash::Message;

// Several control lines; two inputs into one spool file; one with a
// message without "Subject:" line, set aside between others, and one that
// the end of the file ends, set aside too; one named as its own set-aside
// file that stops at such a message and keeps it; spool files that hold
// entries and end in Ctrl-Z; an entry larger than a page; enough for two
// batches of 256 KiB.
dos::SimDisk::State Station() {
  dos::SimDisk disk;
  crash::LayStation(
      disk, "A.OUT,MYCALL,ONE.IN\r\nB.OUT,x,TWO.IN\r\nC.BAD,x,ONE.IN\r\n");
  std::string a = Message("a0") + Message("a1", crash::Text(5000));
  for (int i = 2; i < 20; ++i)
    a += Message(Numbered("a", i), crash::Text(15000));
  disk.WriteFile("/bbs/A.OUT", a);
  disk.WriteFile("/bbs/B.OUT",
                 Message("b0") + Message("b1") +
                     "To: t\r\nFrom: f@x\r\nno subject\r\n/EX\r\n" +
                     Message("b2") + "To: t\r\nFrom: f@x\r\n");
  disk.WriteFile("/bbs/C.BAD",
                 Message("c0") + Message("c1") + "To: t\r\nFrom: f@x\r\n");
  // The mail software's, which its rest given back must stay.
  disk.SetOwner("/bbs/C.BAD", 0640, 8, 8);
  disk.WriteFile("/drive/pktspool/ONE.IN",
                 "SP OLD < x\r\nold\r\nbody\r\n/EX\r\n\x1a");
  disk.WriteFile("/drive/pktspool/TWO.IN",
                 "SP OLD2 < y\r\nold\r\n/EX\r\n\x1a\x1a");
  return disk.state();
}

// Entries and messages to set aside in turn, inside one batch and across
// the boundary of the first: the BBS takes no addressee of more than 6
// characters, and a message without "Subject:" line is set aside too. The
// last message is set aside, which the end of the file ends, and the first,
// or none before a first batch of entries alone, so that the set-aside file
// comes in under a take of the lock. A second file goes into the same spool
// file behind.
dos::SimDisk::State Alternating(bool aside_first) {
  dos::SimDisk disk;
  crash::LayStation(disk, "A.OUT,x,ONE.IN\r\nB.OUT,x,ONE.IN\r\n");
  std::string a;
  if (aside_first) a += Message("postmaster");
  for (int i = 0; !aside_first && i < 9; ++i) {
    a += Message(Numbered("e", i), crash::Text(30000));
  }
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 1) {
      a += Message("postmaster", crash::Text(30000));
    } else if (i % 3 == 2 && i < 6) {
      a += "To: t\r\nFrom: f@x\r\nno subject\r\n/EX\r\n";
    } else {
      a += Message(Numbered("a", i), crash::Text(30000));
    }
  }
  a += "To: postmaster@bbs\r\nFrom: p@x\r\nSubject: last\r\n\r\nno end";
  disk.WriteFile("/bbs/A.OUT", a);
  disk.WriteFile("/bbs/B.OUT", Message("b0") + Message("b1"));
  return disk.state();
}

// A mail exchange file whose last message its writer is still writing,
// with no lease to tell (the writer is another user): held back while the
// file changed within the settle time, converted once it is at rest. A
// second file goes into the same spool file meanwhile.
constexpr std::string_view kUnfinished =
    "To: u@bbs\r\nFrom: u@x\r\nSubject: u test\r\n\r\nHello u, this line "
    "is still being wri";
constexpr std::int64_t kMinute = std::int64_t{60} * 1000 * 1000 * 1000;

// With big, enough mail in front for a take of the lock that is on when
// the last message is looked at.
dos::SimDisk::State Unfinished(bool at_rest, bool big = false) {
  dos::SimDisk disk;
  disk.RefuseLeases();
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive/pktspool");
  disk.WriteFile("/bbs/BBSPOST.DAT", "A.OUT,x,ONE.IN\r\nB.OUT,x,ONE.IN\r\n");
  std::string front;
  for (int i = 0; big && i < 20; ++i) {
    front += Message(Numbered("m", i), crash::Text(15000));
  }
  disk.WriteFile("/bbs/A.OUT", front + Message("a0") +
                                   Message("a1", crash::Text(3000)) +
                                   std::string(kUnfinished));
  disk.WriteFile("/bbs/B.OUT", Message("b0"));
  disk.SetModified("/bbs/B.OUT", disk.Now() - kMinute);
  if (at_rest) disk.SetModified("/bbs/A.OUT", disk.Now() - kMinute);
  return disk.state();
}

int Bbspost();

// The entry of Message(id) with the body.
std::string Entry(const std::string& id, const std::string& body) {
  return "SP " + id + "@bbs < " + id + "\r\n" + id + " test\r\n\r\n" + body +
         "/EX\r\n";
}

// The held-back file of Unfinished(false) after its run, once the writer
// has finished the message in the same file, a while ago.
dos::SimDisk::State Completed() {
  dos::SimDisk disk(crash::RunThenAppend(
      Unfinished(false), Bbspost, "/bbs/.a.out.work", "tten\r\n/EX\r\n"));
  disk.SetModified("/bbs/.a.out.work", disk.Now() - kMinute);
  return disk.state();
}

// A writer that holds A.OUT open, as mail software that opens it once and
// appends as mail arrives: paused between messages, or inside one for a
// minute, with a lease to tell. The whole messages go, the work file stays
// for what it adds; B.OUT goes into the same spool file meanwhile. Its
// uncrashed runs in WriterThatHoldsTheInputOpen.
dos::SimDisk::State HeldOpen(bool inside) {
  dos::SimDisk disk;
  crash::LayStation(disk, "A.OUT,x,ONE.IN\r\nB.OUT,x,ONE.IN\r\n");
  disk.WriteFile("/bbs/A.OUT", Message("a0") +
                                   Message("a1", crash::Text(3000)) +
                                   std::string(inside ? kUnfinished : ""));
  disk.SetModified("/bbs/A.OUT", disk.Now() - kMinute);
  disk.HoldOpen("/bbs/A.OUT");
  disk.WriteFile("/bbs/B.OUT", Message("b0"));
  return disk.state();
}

// HeldOpen after its run, once the writer has written on and let go.
dos::SimDisk::State LetGo(bool inside) {
  return crash::RunThenLetGo(HeldOpen(inside), Bbspost,
                             inside ? "tten\r\n/EX\r\n" : Message("a2"));
}

int Bbspost() {
  setenv("MYCALL", "MYSTN", 1);
  return PostAll(std::getenv("MYCALL"));
}

// Prints the figures, which must show no failure and at least least
// crash points explored.
void Check(const std::string& what, const crash::Figures& f, int least) {
  std::printf(
      "bbspost, %s: %d crash points, %d crash states (%d power cuts that "
      "treat files apart), %d runs from them, %d failed\n",
      what.c_str(), f.points, f.states, f.apart, f.recoveries, f.failures);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GE(f.points, least) << what;
}

TEST(BbspostCrashTest, EveryOperationAndTheRecoveringRunToo) {
  crash::Explorer explorer(Station(), Bbspost);
  crash::Figures f = explorer.Everywhere(/*nested=*/!crash::kSanitized);
  Check(crash::kSanitized
            ? "every operation (sanitizer build: the next run uncrashed)"
            : "every operation, then every operation of the next run",
        f, 90);
}

// The lock taken and given back for every batch: the power cuts between
// the takes of one conversion.
TEST(BbspostCrashTest, EveryOperationWithATakeOfTheLockPerBatch) {
  crash::TakePerBatch per_batch;
  crash::Explorer explorer(Station(), Bbspost);
  crash::Figures f = explorer.Everywhere(/*nested=*/false);
  Check("every operation, the lock taken per batch", f, 90);
}

// The station of Alternating explored, with the lock held for 64 MiB and
// taken per batch.
void ExploreAlternating(bool aside_first, const std::string& what) {
  crash::Explorer explorer(Alternating(aside_first), Bbspost);
  crash::Figures f = explorer.Everywhere(/*nested=*/!crash::kSanitized);
  Check(what, f, 60);
  crash::TakePerBatch per_batch;
  crash::Explorer per_take(Alternating(aside_first), Bbspost);
  f = per_take.Everywhere(/*nested=*/false);
  Check(what + ", the lock taken per batch", f, 60);
}

TEST(BbspostCrashTest, EntriesAndMessagesSetAsideInTurn) {
  dos::SimDisk disk(Alternating(true));
  crash::Result r = crash::RunOn(disk, Bbspost);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: A.OUT: message whose addressee \"postmaster@bbs\" the "
            "BBS cannot take (more than 6 characters) set aside in A.BAD\n"
            "bbspost: A.OUT: message whose addressee \"postmaster@bbs\" the "
            "BBS cannot take (more than 6 characters) set aside in A.BAD\n"
            "bbspost: A.OUT: message without Subject: line set aside in "
            "A.BAD\n"
            "bbspost: A.OUT: 6 messages the BBS cannot take (addressee more "
            "than 6 characters: 6) set aside in A.BAD\n"
            "bbspost: A.OUT: 2 messages without Subject: line set aside in "
            "A.BAD\n");
  std::string bad = disk.ReadFile("/bbs/A.BAD").value_or("");
  EXPECT_TRUE(bad.starts_with(
      "X-Set-Aside: message whose addressee \"postmaster@bbs\" the BBS "
      "cannot take (more than 6 characters)\r\n" +
      Message("postmaster")));
  EXPECT_TRUE(bad.ends_with("\r\n\r\nno end\r\n/EX\r\n"));
  ExploreAlternating(/*aside_first=*/true,
                     "entries and messages set aside in turn");
}

// The set-aside file comes in under a take of the lock, behind its first
// batch.
TEST(BbspostCrashTest, MessagesSetAsideBehindABatch) {
  ExploreAlternating(/*aside_first=*/false,
                     "messages set aside behind a batch");
}

// Entries larger than a piece go out in pieces: the crashes between the
// pieces of one, with the lock held for 64 MiB and taken per batch. Each
// piece is a place to crash: the next run is not crashed too.
TEST(BbspostCrashTest, EntriesInPieces) {
  crash::SmallPieces pieces;
  crash::Explorer explorer(Station(), Bbspost);
  crash::Figures f = explorer.Everywhere(/*nested=*/false);
  Check("every operation, entries in pieces", f, 120);
  // 25,000 crash states: too many for the sanitizer's build, which checks
  // the same code on the hold above.
  if (crash::kSanitized) return;
  crash::TakePerBatch per_batch;
  crash::Explorer per_take(Station(), Bbspost);
  f = per_take.Everywhere(/*nested=*/false);
  Check("every operation, entries in pieces, the lock taken per batch", f, 270);
}

// Entries in pieces with messages set aside between them, in one batch:
// the last part of an entry goes out in front of a message set aside, and
// the entries behind that follow it.
TEST(BbspostCrashTest, EntriesInPiecesAndMessagesSetAsideInTurn) {
  dos::SimDisk disk;
  crash::LayStation(disk, "A.OUT,x,ONE.IN\r\n");
  disk.WriteFile("/bbs/A.OUT",
                 Message("a0") + Message("a1", crash::Text(20000)) +
                     Message("postmaster") + Message("a2") +
                     Message("a3", crash::Text(20000)) +
                     "To: t\r\nFrom: f@x\r\nno subject\r\n/EX\r\n" +
                     Message("a4"));
  crash::SmallPieces pieces(8192);
  crash::Explorer explorer(disk.state(), Bbspost);
  crash::Figures f = explorer.Everywhere(/*nested=*/!crash::kSanitized);
  Check("entries in pieces and messages set aside in turn", f, 40);
}

// What the runs on those stations leave, uncrashed.
TEST(BbspostCrashTest, UnfinishedLastMessageWaitsUntilAtRest) {
  auto entries = [](const dos::SimDisk& d) {
    return d.ReadFile("/drive/pktspool/ONE.IN").value_or("");
  };
  const std::string before = Entry("a0", "Hello a0\r\n") +
                             Entry("a1", crash::Text(3000) + "Hello a1\r\n") +
                             Entry("b0", "Hello b0\r\n");
  dos::SimDisk held = crash::QuietRun(Unfinished(false), Bbspost);
  EXPECT_EQ(entries(held), before);
  EXPECT_FALSE(held.ReadFile("/bbs/A.OUT"));
  EXPECT_TRUE(held.ReadFile("/bbs/.a.out.work"));
  EXPECT_TRUE(held.ReadFile("/bbs/.a.out.record"));

  dos::SimDisk rest = crash::QuietRun(Unfinished(true), Bbspost);
  EXPECT_EQ(entries(rest),
            Entry("a0", "Hello a0\r\n") +
                Entry("a1", crash::Text(3000) + "Hello a1\r\n") +
                Entry("u", "Hello u, this line is still being wri\r\n") +
                Entry("b0", "Hello b0\r\n"));

  dos::SimDisk done = crash::QuietRun(Completed(), Bbspost);
  EXPECT_EQ(
      entries(done),
      before + Entry("u", "Hello u, this line is still being written\r\n"));
  EXPECT_EQ(done.Files().size(), 5u);  // the directories, the control file
}

// A line with a stray byte is no end line on the path of a held-back
// message either: the message behind it is still unfinished, and once the
// file is at rest the line is a body line of its entry.
TEST(BbspostCrashTest, StrayEndLineKeepsAMessageHeldBack) {
  auto station = [](bool at_rest) {
    dos::SimDisk disk;
    disk.RefuseLeases();
    disk.MakeDirs("/bbs");
    disk.MakeDirs("/drive/pktspool");
    disk.WriteFile("/bbs/BBSPOST.DAT", "A.OUT,x,ONE.IN\r\n");
    disk.WriteFile("/bbs/A.OUT", Message("a0") +
                                     "To: u@bbs\r\nFrom: u@x\r\nSubject: u\r\n"
                                     "\r\nbody\r\n/EX\x1a\r\n");
    if (at_rest) disk.SetModified("/bbs/A.OUT", disk.Now() - kMinute);
    return disk.state();
  };
  const std::string a0 = "SP a0@bbs < a0\r\na0 test\r\n\r\nHello a0\r\n/EX\r\n";
  dos::SimDisk held = crash::QuietRun(station(false), Bbspost);
  EXPECT_EQ(held.ReadFile("/drive/pktspool/ONE.IN"), a0);
  EXPECT_TRUE(held.ReadFile("/bbs/.a.out.work"));
  dos::SimDisk rest = crash::QuietRun(station(true), Bbspost);
  EXPECT_EQ(rest.ReadFile("/drive/pktspool/ONE.IN"),
            a0 + "SP u@bbs < u\r\nu\r\n\r\nbody\r\n /EX\r\n/EX\r\n");
}

// The stations of Unfinished, at rest and not, explored.
void ExploreUnfinished(bool big, const std::string& what, int least) {
  for (bool at_rest : {false, true}) {
    crash::Explorer explorer(Unfinished(at_rest, big), Bbspost);
    crash::Figures f = explorer.Everywhere(/*nested=*/!crash::kSanitized);
    Check(what + (at_rest ? ", at rest" : ", not at rest"), f, least);
  }
}

TEST(BbspostCrashTest, UnfinishedLastMessage) {
  ExploreUnfinished(/*big=*/false, "unfinished last message", 45);
}

// The take of the lock ends before the look at the last message, and the
// entries behind it go out under a new one.
TEST(BbspostCrashTest, UnfinishedLastMessageBehindATake) {
  ExploreUnfinished(/*big=*/true, "unfinished last message behind a take", 50);
}

// In pieces of a few bytes, so that the unfinished message has gone out
// in part when it is found unfinished, and is cut off again.
TEST(BbspostCrashTest, UnfinishedLastMessageInPieces) {
  crash::SmallPieces pieces(32);
  ExploreUnfinished(/*big=*/false, "unfinished last message in pieces", 55);
}

TEST(BbspostCrashTest, HeldBackMessageCompleted) {
  crash::Explorer explorer(Completed(), Bbspost);
  crash::Figures f = explorer.Everywhere(/*nested=*/!crash::kSanitized);
  Check("held-back message completed", f, 28);
}

// What the runs on those stations leave, uncrashed: nothing is said, the
// status is 0, and every message stands once and whole in the spool file.
TEST(BbspostCrashTest, WriterThatHoldsTheInputOpen) {
  const std::string before = Entry("a0", "Hello a0\r\n") +
                             Entry("a1", crash::Text(3000) + "Hello a1\r\n") +
                             Entry("b0", "Hello b0\r\n");
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a message" : "between messages");
    dos::SimDisk held = crash::QuietRun(HeldOpen(inside), Bbspost);
    EXPECT_EQ(held.ReadFile("/drive/pktspool/ONE.IN"), before);
    EXPECT_FALSE(held.ReadFile("/bbs/A.OUT"));
    EXPECT_TRUE(held.ReadFile("/bbs/.a.out.work"));
    EXPECT_TRUE(held.ReadFile("/bbs/.a.out.record"));
    dos::SimDisk done = crash::QuietRun(LetGo(inside), Bbspost);
    EXPECT_EQ(done.ReadFile("/drive/pktspool/ONE.IN"),
              before + (inside ? Entry("u",
                                       "Hello u, this line is still "
                                       "being written\r\n")
                               : Entry("a2", "Hello a2\r\n")));
    EXPECT_EQ(done.Files().size(), 5u);  // the directories, the control file
  }
}

// Those stations explored, with the lock held for 64 MiB, taken per batch
// and with entries in pieces.
TEST(BbspostCrashTest, WriterThatHoldsTheInputOpenExplored) {
  for (bool inside : {false, true}) {
    for (bool let_go : {false, true}) {
      std::string what = std::string("a writer holds the input open ") +
                         (inside ? "inside a message" : "between messages") +
                         (let_go ? ", then lets go" : "");
      dos::SimDisk::State station = let_go ? LetGo(inside) : HeldOpen(inside);
      crash::Explorer explorer(station, Bbspost);
      // The recovering run crashed too once: 120,000 crash states.
      bool nested = !crash::kSanitized && !inside && !let_go;
      crash::Figures f = explorer.Everywhere(nested);
      Check(what, f, 30);
      crash::TakePerBatch per_batch;
      crash::SmallPieces pieces(1024);
      crash::Explorer small(station, Bbspost);
      f = small.Everywhere(/*nested=*/false);
      Check(what + ", the lock per batch, in pieces", f, 30);
      f = small.Chains(50, 6, 20270104u);
      Check(what + ", chains of up to six crashes", f, 50 * 6);
    }
  }
}

// An input in two spellings, both converted in one run, each once, and an
// input named as its own set-aside file, which stops at a message without
// "Subject:" line: its rest goes back. (Under the name it had only where
// the run that gives it back claimed it: one that goes on after a crash
// gives it back under the control line's spelling, which every run takes
// all the same; so the spellings agree here.)
TEST(BbspostCrashTest, EverySpellingOfAName) {
  dos::SimDisk disk;
  crash::LayStation(disk, "NOTICES.OUT,x,ONE.IN\r\nc.bad,x,ONE.IN\r\n");
  disk.WriteFile("/bbs/NOTICES.OUT", Message("n0") + Message("n1"));
  disk.WriteFile("/bbs/notices.out",
                 Message("s0", crash::Text(3000)) + Message("s1"));
  disk.WriteFile("/bbs/c.bad", Message("c0") + "To: t\r\nFrom: f@x\r\n");
  const dos::SimDisk::State station = disk.state();
  crash::Result r = crash::RunOn(disk, Bbspost);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: c.bad: message without Subject: line: not set aside, as "
            "the file is its own set-aside file; unconverted mail kept in the "
            "file\n");
  EXPECT_EQ(disk.ReadFile("/drive/pktspool/ONE.IN"),
            Entry("n0", "Hello n0\r\n") + Entry("n1", "Hello n1\r\n") +
                Entry("s0", crash::Text(3000) + "Hello s0\r\n") +
                Entry("s1", "Hello s1\r\n") + Entry("c0", "Hello c0\r\n"));
  EXPECT_EQ(disk.ReadFile("/bbs/c.bad"), "To: t\r\nFrom: f@x\r\n");
  EXPECT_EQ(disk.Files().size(), 6u);
  // Crashed once: nested, 243,000 states, which the chains stand for.
  crash::Explorer explorer(station, Bbspost);
  crash::Figures f = explorer.Everywhere(/*nested=*/false);
  Check("every spelling of a name", f, 30);
  f = explorer.Chains(100, 6, 20270104u);
  Check("every spelling of a name, chains of up to six crashes", f, 100 * 6);
}

TEST(BbspostCrashTest, ChainsOfCrashes) {
  crash::Explorer explorer(Station(), Bbspost);
  crash::Figures f = explorer.Chains(300, 6, 20261220u);
  Check("chains of up to six crashes", f, 300 * 6);
}

// A second run beside one killed at every operation of bbspost on
// station, the lock taken per batch: no failure, and waits among them.
void ExpectBeside(const dos::SimDisk::State& station, const std::string& what,
                  const std::function<char(std::string_view)>& source,
                  bool told_anywhere = false) {
  crash::TakePerBatch per_batch;
  crash::AtOnceFigures f =
      crash::AtOnce(station, Bbspost, Bbspost, source, told_anywhere);
  std::printf(
      "bbspost, a second run beside one killed at each operation%s: %d "
      "points, %d waited, %d failed\n",
      what.c_str(), f.points, f.waited, f.failures);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GE(f.points, 45);
  EXPECT_GT(f.waited, 0);
}

// Two inputs into one spool file, and a second run started at every
// operation of a first that is killed there: it leaves the input the first
// holds and converts the other, waiting for its turn on the spool file
// while the first writes to it. A turn that the kill ends with the first
// conversion unfinished leaves the other input for the next run.
TEST(BbspostCrashTest, SecondRunBesideAKilledOne) {
  dos::SimDisk disk;
  crash::LayStation(disk, "A.OUT,x,ONE.IN\r\nB.OUT,x,ONE.IN\r\n");
  std::string a, b;
  for (int i = 0; i < 4; ++i) {
    a += Message(Numbered("a", i), crash::Text(3000));
    b += Message(Numbered("b", i), crash::Text(3000));
  }
  disk.WriteFile("/bbs/A.OUT", a);
  disk.WriteFile("/bbs/B.OUT", b);
  ExpectBeside(disk.state(), "", [](std::string_view entry) {
    return entry.size() > 3 ? entry[3] : '?';
  });
}

// Two inputs of one base name whose messages without "Subject:" line go to
// one A.BAD, the first of them larger than a piece of 256 KiB (a kill
// between the pieces leaves its front part there), between entries.
// The i-th message without "Subject:" line of SharedAside's input of to.
std::string SharedAsideMessage(const std::string& to, int i) {
  return "To: " + to + "\r\nFrom: f@x\r\n" +
         crash::Text(to == "a" && i == 0 ? 300000 : 3000) + "/EX\r\n";
}

dos::SimDisk::State SharedAside() {
  dos::SimDisk disk;
  crash::LayStation(disk, "A.OUT,x,ONE.IN\r\nA.TXT,x,TWO.IN\r\n");
  std::string a, b;
  for (int i = 0; i < 3; ++i) {
    a += Message(Numbered("a", i), crash::Text(3000)) +
         SharedAsideMessage("a", i);
    b += SharedAsideMessage("b", i) +
         Message(Numbered("b", i), crash::Text(3000));
  }
  disk.WriteFile("/bbs/A.OUT", a);
  disk.WriteFile("/bbs/A.TXT", b);
  return disk.state();
}

// One run of both inputs of SharedAside, crashed at every operation and in
// chains: the turn on A.BAD is taken and given back for each message set
// aside, and a message the crash left unfinished there is seen to by the
// conversion that goes on with its input, before the other input's.
TEST(BbspostCrashTest, InputsSharingASetAsideFile) {
  dos::SimDisk disk(SharedAside());
  crash::Result r = crash::RunOn(disk, Bbspost);
  EXPECT_EQ(r.status, 3);
  std::string said, aside;
  for (const char* input : {"A.OUT", "A.TXT"}) {
    for (int i = 0; i < 3; ++i) {
      said += "bbspost: " + std::string(input) +
              ": message without Subject: line set aside in A.BAD\n";
      aside += "X-Set-Aside: message without Subject: line\r\n" +
               SharedAsideMessage(input[2] == 'O' ? "a" : "b", i);
    }
  }
  EXPECT_EQ(r.err, said);
  EXPECT_EQ(disk.ReadFile("/bbs/A.BAD"), aside);
  crash::Explorer explorer(SharedAside(), Bbspost);
  explorer.ToldAnywhere();
  // Crashed once: nested, 270,000 states, which the chains stand for.
  crash::Figures f = explorer.Everywhere(/*nested=*/false);
  Check("inputs sharing a set-aside file", f, 60);
  f = explorer.Chains(100, 6, 20270104u);
  Check("inputs sharing a set-aside file, chains of up to six crashes", f,
        100 * 6);
}

// SharedAside, and a second run started at every operation of a first
// that is killed there: the second waits for the turn on A.BAD while the
// first holds it, and behind a message the kill left unfinished there it
// leaves its own mail for the next run, whose resumed conversion sees to
// that message first. Every message and entry stands once, whole and in
// order.
TEST(BbspostCrashTest, SecondRunBesideAKilledOneSharingASetAsideFile) {
  ExpectBeside(
      SharedAside(), ", sharing a set-aside file",
      [](std::string_view entry) {
        if (entry.starts_with("SP ")) return entry[3];
        std::size_t to = entry.find("To: ");
        return to == entry.npos ? '?' : entry[to + 4];
      },
      /*told_anywhere=*/true);
}

// A writer holding A.OUT open (HeldOpen), and a second run started at
// every operation of a first that is killed there: every whole message
// goes once, in order; the work file stays for what the writer adds.
TEST(BbspostCrashTest, SecondRunBesideAKilledOneWhileAWriterHoldsTheInput) {
  for (bool inside : {false, true}) {
    ExpectBeside(HeldOpen(inside),
                 std::string(", a writer holding the input open ") +
                     (inside ? "inside a message" : "between messages"),
                 [](std::string_view entry) {  // b0 of B.OUT, or A.OUT's
                   return entry.starts_with("SP b") ? 'b' : 'a';
                 });
  }
}

// The messages m0 up to m<n-1> that do not stand once, by their
// addressee, in the spool file ONE.IN and the set-aside files at asides,
// each with how often it stands (" m5x2"); "" when all do.
std::string NotOnce(const dos::SimDisk& disk,
                    const std::vector<std::string>& asides, int n) {
  std::map<std::string, int> seen;
  std::string spool = disk.ReadFile("/drive/pktspool/ONE.IN").value_or("");
  for (std::size_t at = 0; (at = spool.find("SP m", at)) != spool.npos; ++at)
    seen[spool.substr(at + 3, spool.find_first_of(" @", at + 3) - at - 3)]++;
  for (const std::string& left : asides) {
    std::string bytes = disk.ReadFile(left).value_or("");
    for (std::size_t at = 0; (at = bytes.find("\nTo: ", at)) != bytes.npos;
         ++at) {
      seen[bytes.substr(at + 5, bytes.find('\r', at) - at - 5)]++;
    }
  }
  std::string wrong;
  for (int i = 0; i < n; ++i) {
    int times = seen[Numbered("m", i)];
    // Appended a piece at a time: g++ 12 at -O2 takes the sum for a copy
    // that may overlap (-Wrestrict).
    if (times != 1)
      wrong.append(" ")
          .append(Numbered("m", i, "x"))
          .append(std::to_string(times));
  }
  return wrong;
}

// The operator's road back (mv A.BAD a.mend; sed -i ... a.mend; mv -n
// a.mend A.OUT) done after every operation of a run that sets every other
// message aside, one of them in three pieces: what went into A.BAD before
// goes with the mended file, what follows goes to a new A.BAD, a message
// in pieces whole into one of them; every message stands once once the
// next run has converted the mended file.
TEST(BbspostCrashTest, RoadBackAfterEveryOperation) {
  dos::SimDisk station;
  crash::LayStation(station, "A.OUT,x,ONE.IN\r\n");
  std::string a;
  for (int i = 0; i < 24; ++i) {
    std::string id = Numbered("m", i);
    std::size_t size = i == 5 ? 600000 : 20000;
    a += i % 2 ? Message(id, crash::Text(size))
               : "To: " + id + "\r\nFrom: f@x\r\n\r\n" + crash::Text(size) +
                     "/EX\r\n";
  }
  station.WriteFile("/bbs/A.OUT", a);
  dos::SimDisk plain(station.state());
  const int ops = crash::RunOn(plain, Bbspost).ops;
  int moved = 0;
  for (int k = 0; k <= ops; ++k) {
    SCOPED_TRACE(k);
    dos::SimDisk disk(station.state());
    bool done = false;
    disk.AfterEachOp([&](const std::string&) {
      std::optional<std::string> bad = disk.ReadFile("/bbs/A.BAD");
      if (done || disk.ops() < k || !bad) return;
      done = true;
      // sed -i: a new file at the name, each message given a subject.
      std::string mended;
      constexpr std::string_view kFrom = "\r\nFrom: f@x\r\n";
      for (std::size_t at = 0; at < bad->size();) {
        std::size_t from = bad->find(kFrom, at);
        if (from == std::string::npos) {
          mended += bad->substr(at);
          break;
        }
        from += kFrom.size();
        mended += bad->substr(at, from - at) + "Subject: mended\r\n";
        at = from;
      }
      disk.Remove("/bbs/A.BAD");
      disk.WriteFile(disk.ReadFile("/bbs/A.OUT") ? "/bbs/a.mend" : "/bbs/A.OUT",
                     mended);
    });
    crash::RunOn(disk, Bbspost);
    disk.AfterEachOp(nullptr);
    moved += disk.ReadFile("/bbs/A.BAD").has_value() && done;
    crash::RunOn(disk, Bbspost);
    const std::string wrong = NotOnce(disk, {"/bbs/A.BAD", "/bbs/a.mend"}, 24);
    EXPECT_EQ(wrong, "");
    if (!wrong.empty()) break;
  }
  std::printf(
      "bbspost, the road back after each of %d operations: %d with mail set "
      "aside behind the move\n",
      ops + 1, moved);
  EXPECT_GT(moved, 3);
}

// A.BAD moved away by the operator after each write to it, as many times
// as given, while a message of three pieces goes to it: each moved file
// holds whole messages only, the front of the one caught halfway cut off
// it, on the last move that the run allows too (it then stops, and keeps
// that message); once the next run has set it aside, every message
// stands once.
TEST(BbspostCrashTest, SetAsideFileMovedAwayAtEveryWrite) {
  dos::SimDisk station;
  crash::LayStation(station, "A.OUT,x,ONE.IN\r\n");
  std::string a;
  for (int i = 0; i < 6; ++i) {
    std::string id = Numbered("m", i);
    std::size_t size = i == 3 ? 600000 : 20000;
    a += i % 2 ? "To: " + id + "\r\nFrom: f@x\r\n\r\n" + crash::Text(size) +
                     "/EX\r\n"
               : Message(id, crash::Text(size));
  }
  station.WriteFile("/bbs/A.OUT", a);
  for (int moves : {1, 3, 4}) {
    SCOPED_TRACE(moves);
    dos::SimDisk disk(station.state());
    std::vector<std::string> asides = {"/bbs/A.BAD"};
    disk.AfterEachOp([&](const std::string& what) {
      if (!what.starts_with("write /bbs/A.BAD") ||
          static_cast<int>(asides.size()) > moves) {
        return;
      }
      asides.push_back(Numbered("/bbs/a.moved", asides.size()));
      EXPECT_EQ(disk.Rename("/bbs/A.BAD", asides.back()), 0);
    });
    crash::RunOn(disk, Bbspost);
    disk.AfterEachOp(nullptr);
    ASSERT_EQ(static_cast<int>(asides.size()), moves + 1);
    for (std::size_t i = 1; i < asides.size(); ++i) {
      std::string bytes = disk.ReadFile(asides[i]).value_or("");
      EXPECT_TRUE(bytes.empty() || bytes.ends_with("\r\n/EX\r\n"))
          << asides[i] << " ends in "
          << bytes.substr(bytes.size() -
                          std::min<std::size_t>(bytes.size(), 20));
    }
    crash::RunOn(disk, Bbspost);
    EXPECT_EQ(NotOnce(disk, asides, 6), "");
  }
}

}  // namespace
