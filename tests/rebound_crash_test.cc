// rebound crashed at every file-system operation, by a kill or a power
// cut, and run once more: the station must end exactly as after a run that
// never crashed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crash_explorer.h"
#include "numbered.h"
#include "rebound.h"

namespace {

constexpr std::int64_t kMinute = std::int64_t{60} * 1000 * 1000 * 1000;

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

// Replies and messages too long to answer in turn, inside one batch and
// across the boundary of the first; the last one too long and ended by the
// end of the queue.
dos::SimDisk::State Alternating() {
  dos::SimDisk disk;
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive");
  std::string lines;
  for (int i = 0; i < 1024; ++i) lines += "a line of a long message\r\n";
  std::string queue;
  for (int i = 0; i < 12; ++i) {
    queue += i % 3 == 1 ? "From: long@x\r\n" + lines + "/EX\r\n"
                        : Message(Numbered("q", i), crash::Text(30000));
  }
  disk.WriteFile("/bbs/ECHO.OUT", queue + "From: last@x\r\n" + lines);
  return disk.state();
}

// A message too long to answer whose reply has begun, with its head,
// when it is found too long: set aside between others.
std::string TooLongWithHead() {
  std::string lines;
  for (int i = 0; i < 1024; ++i) lines += "a line of a long message\r\n";
  return "From: long@x\r\nSubject: long\r\n\r\n" + lines + "/EX\r\n" +
         Message("r0");
}

int Rebound() {
  setenv("MYCALL", "MYSTN", 1);
  return AnswerQueue();
}

// A queue whose last message its writer is still writing, with no lease
// to tell (the writer is another user): held back while the queue changed
// within the settle time, answered once it is at rest.
constexpr std::string_view kUnfinished =
    "From: u@x\r\nTo: ECHO@here\r\nSubject: u test\r\n\r\nHello u, this "
    "line is still being wri";

dos::SimDisk::State Unfinished(bool at_rest) {
  dos::SimDisk disk;
  disk.RefuseLeases();
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive");
  disk.WriteFile("/bbs/ECHO.OUT", Message("q0") +
                                      Message("q1", crash::Text(3000)) +
                                      std::string(kUnfinished));
  if (at_rest) disk.SetModified("/bbs/ECHO.OUT", disk.Now() - kMinute);
  return disk.state();
}

// The held-back queue of Unfinished(false) after its run, once the writer
// has finished the message in the same file, a while ago.
dos::SimDisk::State Completed() {
  dos::SimDisk disk(crash::RunThenAppend(
      Unfinished(false), Rebound, "/bbs/.echo.out.work", "tten\r\n/EX\r\n"));
  disk.SetModified("/bbs/.echo.out.work", disk.Now() - kMinute);
  return disk.state();
}

// A writer that holds the queue open, as mail software that opens it once
// and appends as mail arrives: paused between messages, or inside one for
// a minute, with a lease to tell. The whole messages are answered, the
// work file stays for what it adds.
dos::SimDisk::State HeldOpen(bool inside) {
  dos::SimDisk disk;
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive");
  disk.WriteFile("/bbs/ECHO.OUT", Message("q0") +
                                      Message("q1", crash::Text(3000)) +
                                      std::string(inside ? kUnfinished : ""));
  disk.SetModified("/bbs/ECHO.OUT", disk.Now() - kMinute);
  disk.HoldOpen("/bbs/ECHO.OUT");
  return disk.state();
}

// HeldOpen after its run, once the writer has written on and let go.
dos::SimDisk::State LetGo(bool inside) {
  return crash::RunThenLetGo(HeldOpen(inside), Rebound,
                             inside ? "tten\r\n/EX\r\n" : Message("q2"));
}

// Explored at every operation, at least least of them, and in chains.
void Explore(const std::string& what, const dos::SimDisk::State& station,
             int least) {
  crash::Explorer explorer(station, Rebound);
  crash::Figures f = explorer.Everywhere(/*nested=*/!crash::kSanitized);
  std::printf(
      "rebound, %s%s: %d crash points, %d crash states (%d power cuts that "
      "treat files apart), %d runs from them, %d failed\n",
      what.c_str(),
      crash::kSanitized ? " (sanitizer build: the next run uncrashed)" : "",
      f.points, f.states, f.apart, f.recoveries, f.failures);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GE(f.points, least);
  f = explorer.Chains(200, 6, 20261220u);
  std::printf(
      "rebound, %s, chains of up to six crashes: %d runs (%d through a power "
      "cut that treats files apart), %d failed\n",
      what.c_str(), f.recoveries, f.apart, f.failures);
  EXPECT_EQ(f.failures, 0);
  EXPECT_EQ(f.points, 200 * 6);
}

TEST(ReboundCrashTest, QueueAnsweredToItsEnd) {
  Explore("whole queue", Station(""), 12);
}

TEST(ReboundCrashTest, QueueWithATooLongMessageSetAside) {
  Explore("queue with a message set aside", Station(TooLong()), 20);
}

// The queue in two spellings, as where the mail software writes a new
// echo.out beside a rest given back as ECHO.OUT: one run answers both,
// the exact name first, each message once; a message too long to answer
// in the second is set aside.
TEST(ReboundCrashTest, QueueInTwoSpellings) {
  dos::SimDisk disk;
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive");
  disk.WriteFile("/bbs/ECHO.OUT",
                 Message("e0") + Message("e1", crash::Text(3000)));
  disk.WriteFile("/bbs/echo.out", Message("s0") + TooLong());
  const dos::SimDisk::State station = disk.state();
  crash::Result r = crash::RunOn(disk, Rebound);
  EXPECT_EQ(r.status, 4);
  std::string replies = disk.ReadFile("/bbs/ECHO.IN").value_or("");
  std::size_t at = 0;
  for (const char* to : {"e0", "e1", "s0", "r0"}) {
    at = replies.find("To:  " + std::string(to) + "\r\n", at);
    EXPECT_NE(at, std::string::npos) << to;
  }
  EXPECT_TRUE(disk.ReadFile("/bbs/ECHO.BAD"));
  EXPECT_FALSE(disk.ReadFile("/bbs/ECHO.OUT") ||
               disk.ReadFile("/bbs/echo.out"));
  Explore("queue in two spellings", station, 20);
}

// A bounce set aside behind the long one: the status still tells of the
// long one, also after a crash between the two.
TEST(ReboundCrashTest, QueueWithABounceSetAsideToo) {
  const std::string bounce =
      "From: Mail Delivery System <MAILER-DAEMON@x>\r\nSubject: failed\r\n"
      "/EX\r\n";
  dos::SimDisk disk(Station(TooLong() + bounce + Message("r1")));
  crash::Result r = crash::RunOn(disk, Rebound);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "Too many body line\nrebound: ECHO.OUT: message of more than 1023 "
            "lines set aside in ECHO.BAD\nrebound: ECHO.OUT: automatic message "
            "(From: \"MAILER-DAEMON\") set aside in ECHO.BAD\n");
  Explore("queue with a long message and a bounce set aside",
          Station(TooLong() + bounce + Message("r1")), 20);
}

// Replies larger than a piece go out in pieces; one begun for a message
// too long is cut off again; one whose head comes behind more than a piece
// of what it quotes is read again.
TEST(ReboundCrashTest, RepliesInPieces) {
  crash::SmallPieces pieces;
  Explore(
      "replies in pieces",
      Station(TooLongWithHead() + "To: ECHO@here\r\n\r\n" + crash::Text(10000) +
              "From: late@x\r\nSubject: late\r\n/EX\r\n" + Message("r1")),
      50);
}

TEST(ReboundCrashTest, RepliesAndMessagesSetAsideInTurn) {
  Explore("replies and messages set aside in turn", Alternating(), 15);
}

// The same while the queue is still being written, without a lease: a
// message ended by its end line is set aside all the same.
TEST(ReboundCrashTest, TooLongMessageSetAsideWhileBeingWritten) {
  dos::SimDisk disk(Station(TooLong()));
  disk.RefuseLeases();
  const dos::SimDisk::State station = disk.state();
  crash::Result r = crash::RunOn(disk, Rebound);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "Too many body line\nrebound: ECHO.OUT: message of more than 1023 "
            "lines set aside in ECHO.BAD\n");
  Explore("queue with a message set aside while being written", station, 20);
}

// What the runs on those stations leave, uncrashed.
TEST(ReboundCrashTest, UnfinishedLastMessageWaitsUntilAtRest) {
  auto replies = [](const dos::SimDisk& d) {
    std::string in = d.ReadFile("/bbs/ECHO.IN").value_or("");
    std::vector<std::string> out;
    for (std::size_t at = 0, end;
         (end = in.find("/EX\r\n", at)) != std::string::npos; at = end + 5) {
      out.push_back(in.substr(at, end + 5 - at));
    }
    return out;
  };
  dos::SimDisk held = crash::QuietRun(Unfinished(false), Rebound);
  EXPECT_EQ(replies(held).size(), 2u);  // to q0 and q1
  EXPECT_FALSE(held.ReadFile("/bbs/ECHO.OUT"));
  EXPECT_TRUE(held.ReadFile("/bbs/.echo.out.work"));
  EXPECT_TRUE(held.ReadFile("/bbs/.echo.out.record"));

  dos::SimDisk rest = crash::QuietRun(Unfinished(true), Rebound);
  ASSERT_EQ(replies(rest).size(), 3u);
  EXPECT_NE(replies(rest)[2].find("being wri\r\n[Server"), std::string::npos);

  dos::SimDisk done = crash::QuietRun(Completed(), Rebound);
  ASSERT_EQ(replies(done).size(), 3u);
  EXPECT_NE(replies(done)[2].find("being written\r\n\r\n[Server"),
            std::string::npos);
  EXPECT_EQ(done.Files().size(), 3u);  // /bbs/, /drive/ and ECHO.IN
}

TEST(ReboundCrashTest, UnfinishedLastMessageHeldBack) {
  Explore("unfinished last message, not at rest", Unfinished(false), 13);
}

TEST(ReboundCrashTest, UnfinishedLastMessageAtRest) {
  Explore("unfinished last message, at rest", Unfinished(true), 12);
}

TEST(ReboundCrashTest, HeldBackMessageCompleted) {
  Explore("held-back message completed", Completed(), 12);
}

// What the runs on those stations leave, uncrashed, and those stations
// explored.
TEST(ReboundCrashTest, WriterThatHoldsTheQueueOpen) {
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a message" : "between messages");
    dos::SimDisk held = crash::QuietRun(HeldOpen(inside), Rebound);
    std::string replies = held.ReadFile("/bbs/ECHO.IN").value_or("");
    EXPECT_EQ(replies.find("Subject: q1"), replies.rfind("Subject: q1"));
    EXPECT_NE(replies.find("Hello q1\r\n\r\n[Server"), std::string::npos);
    EXPECT_EQ(replies.find("Subject: u"), std::string::npos);
    EXPECT_TRUE(held.ReadFile("/bbs/.echo.out.work"));
    dos::SimDisk done = crash::QuietRun(LetGo(inside), Rebound);
    std::string all = done.ReadFile("/bbs/ECHO.IN").value_or("");
    EXPECT_TRUE(all.starts_with(replies));
    EXPECT_NE(all.find(inside ? "being written\r\n\r\n[Server"
                              : "Hello q2\r\n\r\n[Server",
                       replies.size()),
              std::string::npos);
    EXPECT_EQ(done.Files().size(), 3u);  // /bbs/, /drive/ and ECHO.IN
    Explore(std::string("a writer holds the queue open ") +
                (inside ? "inside a message" : "between messages"),
            HeldOpen(inside), 12);
    Explore(std::string("a writer holds the queue open ") +
                (inside ? "inside a message" : "between messages") +
                ", then lets go",
            LetGo(inside), 12);
    crash::SmallPieces pieces(1024);
    crash::Explorer in_pieces(HeldOpen(inside), Rebound);
    crash::Figures f = in_pieces.Everywhere(/*nested=*/false);
    std::printf(
        "rebound, a writer holds the queue open, in pieces: %d crash "
        "states, %d failed\n",
        f.states, f.failures);
    EXPECT_EQ(f.failures, 0);
    EXPECT_GE(f.points, 12);
  }
}

// A second run beside one killed at every operation of rebound on
// station: no failure.
void ExpectBeside(const dos::SimDisk::State& station, const std::string& what,
                  const std::function<char(std::string_view)>& source) {
  crash::AtOnceFigures f = crash::AtOnce(station, Rebound, Rebound, source);
  std::printf(
      "rebound, a second run beside one killed at each operation%s: %d "
      "points, %d waited, %d failed\n",
      what.c_str(), f.points, f.waited, f.failures);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GE(f.points, 12);
}

// A second run started at every operation of a first that is killed
// there: it finds the queue held and ends at once; the next run goes on
// with what the first left.
TEST(ReboundCrashTest, SecondRunBesideAKilledOne) {
  ExpectBeside(Station(""), "", [](std::string_view entry) {
    return entry.find("old") != std::string_view::npos ? 'o' : 'q';
  });
}

// The same beside a writer that holds the queue open (HeldOpen): every
// whole message answered once, the work file left for what it adds.
TEST(ReboundCrashTest, SecondRunBesideAKilledOneWhileAWriterHoldsTheQueue) {
  for (bool inside : {false, true}) {
    ExpectBeside(HeldOpen(inside),
                 std::string(", a writer holding the queue open ") +
                     (inside ? "inside a message" : "between messages"),
                 [](std::string_view) { return 'q'; });
  }
}

}  // namespace
