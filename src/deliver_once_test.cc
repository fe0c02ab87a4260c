#include "deliver_once.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "disk.h"
#include "sim_disk.h"

namespace dos {
namespace {

constexpr char kFile[] = "/bbs/INET.OUT";
const std::string kOld =
    "To: OLD\r\nFrom: x\r\nSubject: s\r\n\r\nold\r\n/EX\r\n";
const std::string kNew =
    "To: NEW\r\nFrom: y\r\nSubject: t\r\n\r\nnew\r\n/EX\r\n";

class DeliverOnceTest : public ::testing::Test {
 protected:
  DeliverOnceTest() {
    disk_.MakeDirs("/bbs");
    UseDisk(&disk_);
  }
  ~DeliverOnceTest() override { UseDisk(nullptr); }

  int Deliver(const std::string& tag, const std::string& bytes) {
    why_.clear();
    done_ = {};
    return DeliverOnce(kFile, tag, bytes, &done_, &why_);
  }
  // The station's files but the marks, and the marks apart.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& [path, bytes] : disk_.Files()) {
      if (path.find(".sent.") == std::string::npos) files[path] = bytes;
    }
    return files;
  }
  // The marks of deliveries, not the day's mark of its sweep.
  int Marks() const {
    int n = 0;
    for (const auto& [path, bytes] : disk_.Files()) {
      n += path.find("/bbs/.inet.out.sent.") == 0 && !path.ends_with(".swept");
    }
    return n;
  }
  // What a killed delivery leaves beside its other files: its lock file.
  void KilledDelivery() { disk_.WriteFile("/bbs/.inet.out.deliver.lock", ""); }
  std::string MarkOf(std::int64_t day, const std::string& tag) {
    return "/bbs/.inet.out.sent." + std::to_string(day) + "." + tag;
  }
  static std::string In(std::size_t length, const std::string& tag) {
    return "/bbs/.inet.out.in." + std::to_string(length) + "." + tag;
  }
  std::int64_t Today() { return disk_.Now() / (86400ll * 1000000000); }

  SimDisk disk_;
  Delivered done_;
  std::string why_;
};

TEST_F(DeliverOnceTest, MakesTheFileAndAppendsToIt) {
  ASSERT_EQ(Deliver("a1", kOld), 0) << why_;
  ASSERT_EQ(Deliver("a2", kNew), 0) << why_;
  EXPECT_FALSE(done_.already);
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"/bbs/", ""}, {kFile, kOld + kNew}}));
  EXPECT_EQ(Marks(), 2);
}

TEST_F(DeliverOnceTest, TheSameDeliveryAgainAppendsNothing) {
  ASSERT_EQ(Deliver("a1", kOld), 0);
  ASSERT_EQ(Deliver("a1", kOld), 0);
  EXPECT_TRUE(done_.already);
  EXPECT_EQ(disk_.ReadFile(kFile), kOld);
  // Also once bbspost has taken the file up.
  disk_.Remove(kFile);
  ASSERT_EQ(Deliver("a1", kOld), 0);
  EXPECT_TRUE(done_.already);
  EXPECT_FALSE(disk_.ReadFile(kFile));
}

// What a killed delivery leaves hidden goes back: cut to where its append
// began, or whole where its mark says it is done.
TEST_F(DeliverOnceTest, GivesBackWhatAKilledDeliveryHid) {
  disk_.WriteFile(In(kOld.size(), "t1"), kOld + "To: NEW\r\nFr");
  ASSERT_EQ(Deliver("t2", kNew), 0) << why_;
  EXPECT_EQ(disk_.ReadFile(kFile), kOld + kNew);

  disk_.Remove(kFile);
  disk_.WriteFile(In(kOld.size(), "t3"), kOld + kNew);
  disk_.WriteFile(MarkOf(Today(), "t3"), "");
  KilledDelivery();
  ASSERT_EQ(Deliver("t3", kNew), 0) << why_;
  EXPECT_TRUE(done_.already);
  EXPECT_EQ(disk_.ReadFile(kFile), kOld + kNew);

  // Of a file that was not there, nothing stays.
  disk_.Remove(kFile);
  disk_.WriteFile("/bbs/.inet.out.new.t4", "To: NEW\r\n");
  KilledDelivery();
  ASSERT_EQ(Deliver("t5", kOld), 0) << why_;
  EXPECT_EQ(Files(),
            (std::map<std::string, std::string>{{"/bbs/", ""}, {kFile, kOld}}));
}

// The file as it stood, and the one made from it with the message: the
// one made goes where its delivery is done, else the file as it stood.
TEST_F(DeliverOnceTest, GivesBackWhatAKilledCopyLeft) {
  disk_.WriteFile("/bbs/.inet.out.old.t1", kOld);
  disk_.WriteFile("/bbs/.inet.out.new.t1", kOld + "To: N");
  ASSERT_EQ(Deliver("t2", kNew), 0) << why_;
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"/bbs/", ""}, {kFile, kOld + kNew}}));

  disk_.Remove(kFile);
  disk_.WriteFile("/bbs/.inet.out.old.t3", kOld);
  disk_.WriteFile("/bbs/.inet.out.new.t3", kOld + kNew);
  disk_.WriteFile(MarkOf(Today(), "t3"), "");
  KilledDelivery();
  ASSERT_EQ(Deliver("t3", kNew), 0) << why_;
  EXPECT_TRUE(done_.already);
  EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                         {"/bbs/", ""}, {kFile, kOld + kNew}}));
}

TEST_F(DeliverOnceTest, AFileAtTheNameAgainMakesTheHiddenOneWait) {
  disk_.WriteFile(In(kOld.size(), "t1"), kOld);
  disk_.WriteFile(kFile, kNew);
  EXPECT_EQ(Deliver("t2", kNew), EAGAIN);
  EXPECT_NE(why_.find("goes back once bbspost has taken it up"),
            std::string::npos)
      << why_;
  EXPECT_EQ(disk_.ReadFile(kFile), kNew);
  disk_.Remove(kFile);
  ASSERT_EQ(Deliver("t2", kNew), 0) << why_;
  EXPECT_EQ(disk_.ReadFile(kFile), kOld + kNew);
}

// A delivery that ends cleanly removes its lock file, so the next one of
// the day reads no directory: it looks up its marks by name, and what
// stands beside the file without the lock file of a stopped delivery
// (nothing that the agent leaves) waits for the next day's sweep.
TEST_F(DeliverOnceTest, TheDirectoryIsReadOnceADayAndAfterAStoppedDelivery) {
  ASSERT_EQ(Deliver("a1", kOld), 0) << why_;
  disk_.WriteFile(MarkOf(Today() - 1, "a2"), "");
  ASSERT_EQ(Deliver("a2", kNew), 0) << why_;
  EXPECT_TRUE(done_.already);  // found by its name

  const std::string made = "/bbs/.inet.out.new.t1";
  disk_.WriteFile(made, "To: NEW\r\n");
  ASSERT_EQ(Deliver("a3", kNew), 0) << why_;
  EXPECT_TRUE(disk_.ReadFile(made));
  KilledDelivery();
  ASSERT_EQ(Deliver("a4", kNew), 0) << why_;
  EXPECT_FALSE(disk_.ReadFile(made));
  EXPECT_FALSE(disk_.ReadFile("/bbs/.inet.out.deliver.lock"));

  disk_.WriteFile(made, "To: NEW\r\n");
  disk_.SetClock(disk_.Now() + 86400ll * 1000000000);
  ASSERT_EQ(Deliver("a5", kNew), 0) << why_;
  EXPECT_FALSE(disk_.ReadFile(made));
  EXPECT_EQ(disk_.ReadFile(kFile), kOld + kNew + kNew + kNew);
  EXPECT_EQ(Marks(), 5);
}

TEST_F(DeliverOnceTest, OldMarksGo) {
  std::string old = "/bbs/.inet.out.sent." +
                    std::to_string(Today() - TheDeliverPolicy().keep_days - 1) +
                    ".x1";
  std::string kept = "/bbs/.inet.out.sent." +
                     std::to_string(Today() - TheDeliverPolicy().keep_days) +
                     ".x2";
  disk_.WriteFile(old, "");
  disk_.WriteFile(kept, "");
  ASSERT_EQ(Deliver("a1", kOld), 0);
  EXPECT_FALSE(disk_.ReadFile(old));
  EXPECT_TRUE(disk_.ReadFile(kept));
}

TEST_F(DeliverOnceTest, ADiskFullLeavesTheFileAsItWas) {
  for (const std::string& before : {kOld, std::string()}) {
    disk_.WriteFile(kFile, before);
    disk_.SetCapacity(before.size() + 10);
    EXPECT_EQ(Deliver("a1", kNew), ENOSPC);
    EXPECT_NE(why_.find("disk full"), std::string::npos) << why_;
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"/bbs/", ""},
                                                           {kFile, before}}));
    EXPECT_EQ(Marks(), 0);
  }
}

TEST_F(DeliverOnceTest, WaitsForTheDeliveryBeforeItThenGivesUp) {
  int fd =
      TheDisk().Open("/bbs/.inet.out.deliver.lock", O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(TheDisk().Lock(fd, std::chrono::milliseconds{0}), 0);
  EXPECT_EQ(Deliver("a1", kNew), EAGAIN);
  EXPECT_EQ(why_,
            "/bbs/INET.OUT: another delivery held .inet.out.deliver.lock "
            "for 5 s");
  EXPECT_GE(disk_.paused(), TheDeliverPolicy().wait);
  EXPECT_FALSE(disk_.ReadFile(kFile));
  TheDisk().Close(fd);
}

}  // namespace
}  // namespace dos
