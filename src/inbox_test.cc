#include "inbox.h"

#include <gtest/gtest.h>

#include <string>

#include "sim_disk.h"

namespace dos {
namespace {

// A converter of the plainest kind: each line is a message, its entry the
// line behind "E " and an end line; the line "stop" stops the conversion
// there.
Outcome Lines(TextReader& in, Delivery& out) {
  Outcome o;
  Line line;
  while (in.Next(line)) {
    if (line.text == "stop") {
      o.stopped = true;
      o.rest = line.offset;
      o.status = 3;
      o.reason = "stopped";
      break;
    }
    out.Entry().append("E ").append(line.text).append("\r\n/EX\r\n");
    if (out.Commit(in.offset()) != 0) {
      o.stopped = true;
      o.rest = out.done();
      o.status = 3;
      o.reason = "cannot write";
      return o;
    }
  }
  if (out.Flush() != 0) {
    o.stopped = true;
    o.rest = out.done();
    o.status = 3;
  }
  return o;
}

class InboxTest : public testing::Test {
 protected:
  InboxTest() {
    disk_.MakeDirs("/bbs");
    disk_.SetCwd("/bbs");
    job_.program = "test";
    job_.name = "IN.TXT";
    job_.what = "converted";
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

  SimDisk disk_;
  Job job_;
};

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

}  // namespace
}  // namespace dos
