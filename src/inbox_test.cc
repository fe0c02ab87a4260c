#include "inbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "forwarding_disk.h"
#include "sim_disk.h"
#include "stderr_line.h"

namespace dos {
namespace {

using namespace std::string_literals;

const AsideWhy kBad{"bad message", "bad messages", "", "bad!\n", 4};

// Stopped where the write failed.
Outcome Failed(const Delivery& out, int err) {
  Outcome o;
  o.stopped = true;
  o.rest = out.done();
  o.status = 3;
  o.reason = "cannot write";
  if (WriteFailure::Of of = out.Failure(err).of;
      of == WriteFailure::Of::kAside || of == WriteFailure::Of::kAsideTurn) {
    o.status = 4;
    o.reason = out.aside_failure(err);
    o.line = kBad.line;
  }
  return o;
}

// A converter of the plainest kind: each line is a message, its entry the
// line behind "E " and an end line; the line "stop" stops the conversion
// there. A line "bad" begins a message to set aside, up to the next "/EX"
// line or the end of the text. A last line without line end is finished
// only at rest.
Outcome Lines(TextReader& in, Delivery& out) {
  Outcome o;
  Line line;
  while (in.Next(line)) {
    if (!line.ended && !in.AtRest()) {
      o.stopped = o.held_back = true;
      o.rest = line.offset;
      break;
    }
    if (line.text == "stop") {
      o.stopped = true;
      o.rest = line.offset;
      o.status = 3;
      o.reason = "stopped";
      break;
    }
    if (line.text == "bad") {
      std::uint64_t begin = line.offset;
      bool ended = false;
      while (!ended && in.Next(line)) {
        ended = line.text == "/EX" || line.text == "/ex";
      }
      if (!out.can_set_aside()) {
        o.stopped = true;
        o.rest = begin;
        o.status = 4;
        o.reason =
            kBad.one + ": not set aside, as the file is its own set-aside file";
        o.line = kBad.line;
        break;
      }
      if (int err = out.SetAside(begin, in.offset(), ended, kBad)) {
        return Failed(out, err);
      }
      continue;
    }
    out.Entry().append("E ").append(line.text).append("\r\n/EX\r\n");
    if (int err = out.Commit(in.offset())) return Failed(out, err);
  }
  if (int err = out.Flush()) return Failed(out, err);
  return o;
}

class InboxTest : public testing::Test {
 protected:
  InboxTest() {
    Fresh();
    job_.program = "test";
    job_.name = "IN.TXT";
    job_.what = "converted";
    job_.undone = "unconverted";
    job_.tell_rest = true;
    job_.out.path = "/bbs/OUT";
    job_.out.head = "E ";
    job_.out.progress.key = "key";
    job_.convert = Lines;
  }

  // One run; what it said.
  std::string Run(Drained* d = nullptr) {
    UseDisk(&disk_);
    testing::internal::CaptureStderr();
    Drained got = Drain(job_);
    std::string said = testing::internal::GetCapturedStderr();
    UseDisk(nullptr);
    if (d) *d = got;
    return said;
  }

  std::map<std::string, std::string> Files() const { return disk_.Files(); }

  // A new disk with the station directory, its current directory.
  void Fresh() {
    disk_ = SimDisk();
    disk_.MakeDirs("/bbs");
    disk_.SetCwd("/bbs");
  }

  // The file at path last changed a minute ago.
  void SetBack(const std::string& path) {
    disk_.SetModified(path, disk_.Now() - std::int64_t{60} * 1000000000);
  }

  // A writer that holds the input open, as mail software that writes a
  // message line by line does: it writes into whatever file that is now.
  int Writer() { return disk_.Open("/bbs/IN.TXT", O_WRONLY | O_APPEND, 0); }
  void Write(int fd, std::string_view bytes) {
    ASSERT_EQ(disk_.Write(fd, bytes.data(), bytes.size()),
              static_cast<std::int64_t>(bytes.size()));
  }

  // The files once all the mail stands in OUT as out.
  static std::map<std::string, std::string> Settled(const std::string& out) {
    return {{"/bbs/", ""}, {"/bbs/OUT", out}};
  }

  SimDisk disk_;
  Job job_;
};

constexpr std::string_view kSetAside =
    "bad!\ntest: IN.TXT: bad message set aside in IN.BAD\n";

// Set aside whole, in its own bytes behind the line of its reason, and the
// mail behind it converted; the exit status tells of it.
TEST_F(InboxTest, MessageSetAsideAndTheRestConverted) {
  disk_.WriteFile("/bbs/IN.TXT",
                  "a\r\nbad\r\nx\0\xe4\r\n/EX\r\nb\r\nbad\nc\n/ex\nd\r\n"s);
  Drained d;
  // The converter's own line comes once.
  EXPECT_EQ(Run(&d), std::string(kSetAside) +
                         "test: IN.TXT: bad message set aside in IN.BAD\n");
  EXPECT_EQ(d.status, 4);
  EXPECT_FALSE(d.stopped);
  EXPECT_EQ(Files(),
            (std::map<std::string, std::string>{
                {"/bbs/", ""},
                {"/bbs/OUT", "E a\r\n/EX\r\nE b\r\n/EX\r\nE d\r\n/EX\r\n"},
                {"/bbs/IN.BAD",
                 "X-Set-Aside: bad message\r\nbad\r\nx\0\xe4\r\n/EX\r\n"
                 "X-Set-Aside: bad message\r\nbad\nc\n/ex\n"s}}));
}

// The set-aside file holds whole messages: one that the end of the text
// ended gets an end line; Ctrl-Z marks behind it are no part of it.
TEST_F(InboxTest, MessageEndedByTheEndOfTheTextGetsAnEndLine) {
  disk_.WriteFile("/bbs/IN.TXT", "a\r\nbad\r\nx\r\n\x1a\x1a");
  EXPECT_EQ(Run(), kSetAside);
  EXPECT_EQ(
      Files(),
      (std::map<std::string, std::string>{
          {"/bbs/", ""},
          {"/bbs/OUT", "E a\r\n/EX\r\n"},
          {"/bbs/IN.BAD", "X-Set-Aside: bad message\r\nbad\r\nx\r\n/EX\r\n"}}));
}

// Beside the input; an existing one, found without regard to case, is
// appended to, run after run.
TEST_F(InboxTest, SetAsideFileIsAppendedTo) {
  disk_.MakeDirs("/bbs/sub");
  disk_.WriteFile("/bbs/sub/echo.bad", "old\r\n/EX\r\n");
  job_.name = "SUB\\ECHO.OUT";
  const std::string said =
      "bad!\ntest: SUB\\ECHO.OUT: bad message set aside in echo.bad\n";
  disk_.WriteFile("/bbs/sub/ECHO.OUT", "bad\r\n/EX\r\na\r\n");
  EXPECT_EQ(Run(), said);
  disk_.WriteFile("/bbs/sub/ECHO.OUT", "bad\r\nagain\r\n");
  EXPECT_EQ(Run(), said);
  EXPECT_EQ(disk_.ReadFile("/bbs/sub/echo.bad"),
            "old\r\n/EX\r\nX-Set-Aside: bad message\r\nbad\r\n/EX\r\n"
            "X-Set-Aside: bad message\r\nbad\r\nagain\r\n/EX\r\n");
  EXPECT_EQ(disk_.ReadFile("/bbs/OUT"), "E a\r\n/EX\r\n");
  EXPECT_EQ(Files().size(), 4u);
}

// A message that cannot be set aside stops the conversion there, as any
// other stop: the entries before it stand, and it stays with the rest.
TEST_F(InboxTest, MessageThatCannotBeSetAsideStaysWithTheRest) {
  const struct {
    std::string name, said;
  } cases[] = {
      {"IN.TXT", "bad message: cannot set it aside in IN.BAD: Is a directory"},
      {"OWN.Bad",
       "bad message: not set aside, as the file is its own "
       "set-aside file"},
  };
  disk_.MakeDirs("/bbs/IN.BAD");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job_.name = c.name;
    disk_.WriteFile("/bbs/" + c.name, "a\r\nbad\r\n/EX\r\nb\r\n");
    Drained d;
    EXPECT_EQ(Run(&d), "test: " + c.name + ": " + c.said +
                           "; unconverted mail kept in the file\nbad!\n");
    EXPECT_EQ(d.status, 4);
    EXPECT_TRUE(d.stopped);
    EXPECT_EQ(disk_.ReadFile("/bbs/" + c.name), "bad\r\n/EX\r\nb\r\n");
    EXPECT_EQ(disk_.ReadFile("/bbs/OUT"), "E a\r\n/EX\r\n");
    disk_.Unlink("/bbs/" + c.name);
    disk_.Unlink("/bbs/OUT");
  }
}

TEST_F(InboxTest, ConvertedInputGoesAndLeavesNothingBeside) {
  disk_.WriteFile("/bbs/IN.TXT", "a\r\nb\r\n");
  Drained d;
  EXPECT_EQ(Run(&d), "");
  EXPECT_TRUE(d.found);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(Files(),
            (std::map<std::string, std::string>{
                {"/bbs/", ""}, {"/bbs/OUT", "E a\r\n/EX\r\nE b\r\n/EX\r\n"}}));
}

// A rest kept by an earlier run goes first, then the input, so order holds.
TEST_F(InboxTest, KeptRestGoesBeforeNewMail) {
  disk_.WriteFile("/bbs/.in.txt.kept", "old\r\n");
  disk_.WriteFile("/bbs/IN.TXT", "new\r\n");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(disk_.ReadFile("/bbs/OUT"), "E old\r\n/EX\r\nE new\r\n/EX\r\n");
  EXPECT_EQ(Files().size(), 2u);
}

// New mail came in under the input's name while a claimed file was being
// converted: the rest stays kept beside it and the input is not touched.
TEST_F(InboxTest, RestIsKeptWhenNewMailCameIn) {
  disk_.WriteFile("/bbs/.in.txt.work", "a\r\nstop\r\nb\r\n");
  disk_.WriteFile("/bbs/IN.TXT", "new\r\n");
  EXPECT_EQ(Run(),
            "test: IN.TXT: stopped; unconverted mail kept in .in.txt.kept, as "
            "new mail came in meanwhile; the next run takes it first\n");
  EXPECT_EQ(disk_.ReadFile("/bbs/.in.txt.kept"), "stop\r\nb\r\n");
  EXPECT_EQ(disk_.ReadFile("/bbs/IN.TXT"), "new\r\n");
  EXPECT_EQ(disk_.ReadFile("/bbs/OUT"), "E a\r\n/EX\r\n");
  EXPECT_FALSE(disk_.ReadFile("/bbs/.in.txt.work"));
  EXPECT_FALSE(disk_.ReadFile("/bbs/.in.txt.record"));
}

TEST_F(InboxTest, RestGoesBackUnderTheInputsName) {
  disk_.WriteFile("/bbs/IN.TXT", "a\r\nstop\r\nb\r\n");
  EXPECT_EQ(Run(),
            "test: IN.TXT: stopped; unconverted mail kept in the file\n");
  EXPECT_EQ(disk_.ReadFile("/bbs/IN.TXT"), "stop\r\nb\r\n");
  EXPECT_EQ(Files().size(), 3u);
}

// What an interrupted run left beside the input that is of no use goes
// without a word: a record whose work file is gone, half-written copies.
TEST_F(InboxTest, LeftoversOfNoUseGoSilently) {
  disk_.WriteFile("/bbs/.in.txt.record", "bbspost progress record 1\n");
  disk_.WriteFile("/bbs/.in.txt.record.new", "half");
  disk_.WriteFile("/bbs/.in.txt.rest", "half");
  Drained d;
  EXPECT_EQ(Run(&d), "");
  EXPECT_FALSE(d.found);
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"/bbs/", ""}}));
}

// A record that cannot be trusted beside a work file: said so, and the
// mail converted again from the start; nothing is lost.
TEST_F(InboxTest, UntrustedRecordIsSaidAndTheMailConvertedAgain) {
  disk_.WriteFile("/bbs/.in.txt.work", "a\r\nb\r\n");
  disk_.WriteFile("/bbs/.in.txt.record", "garbage");
  disk_.WriteFile("/bbs/OUT", "E a\r\n/EX\r\n");
  EXPECT_EQ(Run(),
            "test: IN.TXT: progress record .in.txt.record cannot be used: Bad "
            "message; its mail is converted again from the start and may "
            "stand twice\n");
  EXPECT_EQ(disk_.ReadFile("/bbs/OUT"),
            "E a\r\n/EX\r\nE a\r\n/EX\r\nE b\r\n/EX\r\n");
  EXPECT_EQ(Files().size(), 2u);
}

// Without a lease, a file that changed within the settle time may still be
// written: its unfinished last message waits, and nothing is said of it.
// The work file stays, with a record of where to go on, and a run that
// finds the same writes nothing.
TEST_F(InboxTest, UnfinishedLastMessageWaitsSilentlyWhileTheFileChanges) {
  disk_.RefuseLeases();
  disk_.WriteFile("/bbs/IN.TXT", "a\r\nb\r\nhal");
  Drained d;
  EXPECT_EQ(Run(&d), "");
  EXPECT_EQ(d.status, 0);
  EXPECT_FALSE(d.unfinished);  // other entries may come between
  EXPECT_EQ(disk_.ReadFile("/bbs/OUT"), "E a\r\n/EX\r\nE b\r\n/EX\r\n");
  EXPECT_EQ(disk_.ReadFile("/bbs/.in.txt.work"), "a\r\nb\r\nhal");
  EXPECT_TRUE(disk_.ReadFile("/bbs/.in.txt.record"));
  EXPECT_FALSE(disk_.ReadFile("/bbs/IN.TXT"));
  std::size_t before = disk_.log().size();
  EXPECT_EQ(Run(&d), "");
  EXPECT_EQ(d.status, 0);
  for (std::size_t i = before; i < disk_.log().size(); ++i) {
    EXPECT_FALSE(disk_.log()[i].starts_with("write") ||
                 disk_.log()[i].starts_with("rename"))
        << disk_.log()[i];
  }
}

// At rest, by a lease or by its time, a last message without end line is
// finished, as on DOS.
TEST_F(InboxTest, UnfinishedLastMessageIsConvertedAtRest) {
  for (bool lease : {true, false}) {
    SCOPED_TRACE(lease ? "lease" : "old enough");
    Fresh();
    disk_.WriteFile("/bbs/IN.TXT", "a\r\nhal");
    if (!lease) {
      disk_.RefuseLeases();
      SetBack("/bbs/IN.TXT");
    }
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Files(), Settled("E a\r\n/EX\r\nE hal\r\n/EX\r\n"));
  }
}

// What the writer adds to the held-back message lands in the work file; the
// next run, once the file is at rest, finishes it, once, before the new
// mail behind it.
TEST_F(InboxTest, HeldBackMessageIsConvertedOnceWhenFinished) {
  disk_.RefuseLeases();
  disk_.WriteFile("/bbs/IN.TXT", "a\r\nhal");
  int writer = Writer();
  EXPECT_EQ(Run(), "");
  Write(writer, "f\r\n");
  disk_.Close(writer);
  disk_.WriteFile("/bbs/IN.TXT", "new\r\n");
  SetBack("/bbs/.in.txt.work");
  SetBack("/bbs/IN.TXT");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Files(),
            Settled("E a\r\n/EX\r\nE half\r\n/EX\r\nE new\r\n/EX\r\n"));
}

// A writer that holds the input open between messages, as mail software
// that opens it once and appends as mail arrives, writes its next message
// into the claimed file: that is not deleted while the writer may still
// write into it. The whole messages go; the work file stays, silently,
// for the next run, which goes on behind them. Without a lease, a file
// that changed within the settle time may be held so.
TEST_F(InboxTest, WorkFileStaysWhileAWriterHoldsItOpen) {
  for (bool lease : {true, false}) {
    SCOPED_TRACE(lease ? "lease" : "no lease");
    Fresh();
    disk_.WriteFile("/bbs/IN.TXT", "a\r\n");
    int writer = Writer();
    if (!lease) {
      disk_.RefuseLeases();
      disk_.Close(writer);
    }
    Drained d;
    EXPECT_EQ(Run(&d), "");
    EXPECT_EQ(d.status, 0);
    EXPECT_FALSE(d.unfinished);  // other entries may come between
    EXPECT_EQ(disk_.ReadFile("/bbs/OUT"), "E a\r\n/EX\r\n");
    EXPECT_EQ(disk_.ReadFile("/bbs/.in.txt.work"), "a\r\n");
    EXPECT_TRUE(disk_.ReadFile("/bbs/.in.txt.record"));
    if (lease) {
      Write(writer, "b\r\n");
      disk_.Close(writer);
    } else {
      disk_.WriteFile("/bbs/.in.txt.work", "a\r\nb\r\n");
      SetBack("/bbs/.in.txt.work");
    }
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Files(), Settled("E a\r\n/EX\r\nE b\r\n/EX\r\n"));
  }
}

// A lease refused because a writer holds the file open means the writer is
// at work: its unfinished last message waits, however long ago the file
// last changed, and is never converted in parts.
TEST_F(InboxTest, UnfinishedMessageWaitsWhileItsWriterHoldsTheFile) {
  disk_.WriteFile("/bbs/IN.TXT", "a\r\nhal");
  SetBack("/bbs/IN.TXT");
  int writer = Writer();
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(disk_.ReadFile("/bbs/OUT"), "E a\r\n/EX\r\n");
  SetBack("/bbs/.in.txt.work");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(disk_.ReadFile("/bbs/.in.txt.work"), "a\r\nhal");
  Write(writer, "f");
  disk_.Close(writer);
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Files(), Settled("E a\r\n/EX\r\nE half\r\n/EX\r\n"));
}

// A rest goes back under the name its file had, not as the job names it;
// files of the name in every spelling are taken in one run, the job's
// spelling first, each once.
TEST_F(InboxTest, RestBackUnderItsNameAndEverySpellingTaken) {
  disk_.WriteFile("/bbs/In.Txt", "a\r\nstop\r\n");
  EXPECT_EQ(Run(),
            "test: IN.TXT: stopped; unconverted mail kept in the file\n");
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"/bbs/", ""},
                         {"/bbs/In.Txt", "stop\r\n"},
                         {"/bbs/OUT", "E a\r\n/EX\r\n"}}));
  disk_.WriteFile("/bbs/In.Txt", "b\r\n");
  disk_.WriteFile("/bbs/IN.TXT", "c\r\n");
  disk_.WriteFile("/bbs/in.txt", "d\r\n");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Files(), Settled("E a\r\n/EX\r\nE c\r\n/EX\r\nE b\r\n/EX\r\n"
                             "E d\r\n/EX\r\n"));
}

// Mail that comes in behind what was read, while the run goes on, is found
// by the last look and stays in the work file, with what its writer adds
// after the run: nothing of it is copied and left behind.
TEST_F(InboxTest, MailThatComesInDuringTheRunStaysInTheWorkFile) {
  disk_.WriteFile("/bbs/IN.TXT", "a\r\n");
  int writer = Writer();
  job_.convert = [&](TextReader& in, Delivery& out) {
    Outcome o = Lines(in, out);
    Write(writer, "late");
    return o;
  };
  Drained d;
  EXPECT_EQ(Run(&d), "");
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(disk_.ReadFile("/bbs/.in.txt.work"), "a\r\nlate");
  Write(writer, "r\r\n");
  disk_.Close(writer);
  job_.convert = Lines;
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Files(), Settled("E a\r\n/EX\r\nE later\r\n/EX\r\n"));
}

// A conversion that stops in a file still being written leaves the rest in
// the work file too, and says so; once the file is at rest the rest goes
// back as ever.
TEST_F(InboxTest, StopInAFileStillBeingWrittenKeepsTheWorkFile) {
  disk_.RefuseLeases();
  disk_.WriteFile("/bbs/IN.TXT", "a\r\nstop\r\nb\r\n");
  Drained d;
  EXPECT_EQ(Run(&d),
            "test: IN.TXT: stopped; unconverted mail kept in .in.txt.work, as "
            "the file is still being written; the next run goes on with it\n");
  EXPECT_EQ(d.status, 3);
  EXPECT_TRUE(disk_.ReadFile("/bbs/.in.txt.record"));
  SetBack("/bbs/.in.txt.work");
  EXPECT_EQ(Run(),
            "test: IN.TXT: stopped; unconverted mail kept in the file\n");
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"/bbs/", ""},
                         {"/bbs/IN.TXT", "stop\r\nb\r\n"},
                         {"/bbs/OUT", "E a\r\n/EX\r\n"}}));
}

// The simulated disk, on which the output cannot be flushed once it holds
// entries.
class OutputUnflushable : public ForwardingDisk {
 public:
  explicit OutputUnflushable(SimDisk& disk) : ForwardingDisk(disk) {}

  int Sync(int fd) override {
    FileStat st, out;
    if (Stat(fd, st) == 0 && LStat("/bbs/OUT", out) == 0 && st.id == out.id &&
        st.size > 0) {
      errno = EIO;
      return -1;
    }
    return ForwardingDisk::Sync(fd);
  }
};

// The work file stays, with its record, for the next run to go on with;
// this run converts nothing twice.
TEST_F(InboxTest, OutputThatCannotBeFlushedLeavesTheWorkFile) {
  disk_.WriteFile("/bbs/IN.TXT", "a\r\nb\r\n");
  OutputUnflushable disk(disk_);
  UseDisk(&disk);
  testing::internal::CaptureStderr();
  Drained d = Drain(job_);
  std::string said = testing::internal::GetCapturedStderr();
  UseDisk(nullptr);
  EXPECT_EQ(said,
            "test: IN.TXT: cannot flush the output: Input/output error; the "
            "mail stays in .in.txt.work for the next run\n");
  EXPECT_EQ(d.status, 3);
  EXPECT_TRUE(d.stopped && d.unfinished);
  EXPECT_EQ(disk_.ReadFile("/bbs/OUT"), "E a\r\n/EX\r\nE b\r\n/EX\r\n");
  EXPECT_EQ(disk_.ReadFile("/bbs/.in.txt.work"), "a\r\nb\r\n");
  EXPECT_TRUE(disk_.ReadFile("/bbs/.in.txt.record"));
}

// The simulated disk, on which the input goes from its name right before
// the claim renames it, as when the delivery agent takes it away to
// deliver a message into it.
class TakenAway : public ForwardingDisk {
 public:
  explicit TakenAway(SimDisk& disk) : ForwardingDisk(disk), sim_(disk) {}

  int Rename(const std::string& from, const std::string& to) override {
    if (!done_ && from == "IN.TXT" && sim_.ReadFile("/bbs/IN.TXT")) {
      done_ = true;
      sim_.WriteFile("/bbs/.in.txt.old.t1", *sim_.ReadFile("/bbs/IN.TXT"));
      sim_.Remove("/bbs/IN.TXT");
    }
    return ForwardingDisk::Rename(from, to);
  }

 private:
  SimDisk& sim_;
  bool done_ = false;
};

// There is nothing to claim: silently, for the next run.
TEST_F(InboxTest, InputTakenAwayBeforeTheClaimIsNoneToTake) {
  disk_.WriteFile("/bbs/IN.TXT", "a\r\n");
  TakenAway disk(disk_);
  UseDisk(&disk);
  testing::internal::CaptureStderr();
  Drained d = Drain(job_);
  std::string said = testing::internal::GetCapturedStderr();
  UseDisk(nullptr);
  EXPECT_EQ(said, "");
  EXPECT_EQ(d.status, 0);
  EXPECT_FALSE(disk_.ReadFile("/bbs/OUT"));
  EXPECT_EQ(disk_.ReadFile("/bbs/.in.txt.old.t1"), "a\r\n");
}

}  // namespace
}  // namespace dos
