#include "aside_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "sim_disk.h"

namespace dos {
namespace {

constexpr const char* kAside = "/bbs/A.BAD";
constexpr const char* kRecord = "/bbs/.a.out.record";
const std::string kOld = "To: x@y\r\n\r\nold\r\n/EX\r\n";

// Messages of the input, each of its own size, one behind the other; each
// with its reason line in front and an end line behind, as set aside.
class AsideWriterTest : public testing::Test {
 protected:
  AsideWriterTest() {
    disk_.MakeDirs("/bbs");
    disk_.WriteFile(kAside, kOld);
    UseDisk(&disk_);
  }
  ~AsideWriterTest() override { UseDisk(nullptr); }

  // The input of messages of these body sizes, and the messages.
  std::vector<AsideMessage> Input(const std::vector<std::size_t>& sizes) {
    std::string input;
    std::vector<AsideMessage> messages;
    for (std::size_t size : sizes) {
      std::string m = "To: a@b\r\n\r\n" + std::string(size, 'x') + "\r\n";
      AsideMessage a;
      a.begin = input.size();
      a.end = a.begin + m.size();
      a.why.one = "message without Subject: line";
      a.reason_at = 0;
      a.reason_placed = true;
      a.closing = Closing(m.back(), /*ended=*/false);
      filed_.push_back(ReasonLine(a.why.one) + m + std::string(a.closing));
      input += m;
      messages.push_back(a);
    }
    disk_.WriteFile("/bbs/.a.out.work", input);
    return messages;
  }

  // Opened and named in the record, as a conversion's first batch does.
  static void OpenRecorded(AsideWriter& w) {
    ASSERT_EQ(w.Open(), 0);
    ASSERT_EQ(w.Ready(kRecord), 0);
    w.Recorded();
    EXPECT_TRUE(w.recorded());
  }

  // The file at path in every state a crash now may leave.
  std::vector<std::string> AfterACrash(const std::string& path) {
    disk_.CrashAt(disk_.ops());
    TheDisk().Open("/bbs/next", O_WRONLY | O_CREAT, 0600);
    std::vector<std::string> files;
    for (const SimDisk::State& s : disk_.CrashStates()) {
      files.push_back(SimDisk(s).ReadFile(path).value_or("(none)"));
    }
    return files;
  }

  std::string Read(const std::string& path) const {
    return disk_.ReadFile(path).value_or("(none)");
  }

  SimDisk disk_;
  std::vector<std::string> filed_;  // the messages as the file holds them
};

// Messages go behind what stands, in pieces, and stand on disk once
// flushed: a power cut then keeps them.
TEST_F(AsideWriterTest, AppendsBehindWhatStandsAndFlushes) {
  std::vector<AsideMessage> m = Input({10, 300 * 1024, 20});
  AsideSource source("/bbs/.a.out.work");
  AsideWriter w(kAside);
  OpenRecorded(w);
  const AsideWriter::Written out = w.Append(m, source);
  EXPECT_EQ(out.stop, AsideWriter::Stop::kNone);
  EXPECT_EQ(m[1].at, kOld.size() + filed_[0].size());
  EXPECT_TRUE(m[2].placed);
  ASSERT_EQ(w.Flush(), 0);
  const std::string all = kOld + filed_[0] + filed_[1] + filed_[2];
  EXPECT_EQ(Read(kAside), all);
  const std::vector<std::string> after = AfterACrash(kAside);
  EXPECT_FALSE(after.empty());
  for (const std::string& file : after) EXPECT_EQ(file, all);
}

// The operator moves the file away while a batch goes to it: what went in
// stays in the moved file, the message caught halfway is cut off it, and
// it and those behind go to a new file at the name, which no record names
// yet.
TEST_F(AsideWriterTest, FileMovedAwayBetweenPieces) {
  std::vector<AsideMessage> m = Input({10, 300 * 1024, 20});
  AsideSource source("/bbs/.a.out.work");
  AsideWriter w(kAside);
  OpenRecorded(w);
  bool moved = false;
  disk_.AfterEachOp([&](const std::string& what) {
    if (!moved && what.starts_with("write /bbs/A.BAD")) {
      moved = true;
      EXPECT_EQ(disk_.Rename(kAside, "/bbs/A.OLD"), 0);
    }
  });
  AsideWriter::Written out = w.Append(m, source);
  disk_.AfterEachOp(nullptr);
  ASSERT_EQ(out.stop, AsideWriter::Stop::kMovedAway);
  EXPECT_EQ(out.at, 1u);  // the first piece ended inside it
  EXPECT_FALSE(w.Still());
  EXPECT_EQ(Read("/bbs/A.OLD"), kOld + filed_[0]);
  EXPECT_EQ(w.Moved(), 0);
  EXPECT_FALSE(w.recorded());
  EXPECT_TRUE(w.Still());
  out = w.Append(std::span(m).subspan(out.at), source);
  EXPECT_EQ(out.stop, AsideWriter::Stop::kNone);
  EXPECT_EQ(Read(kAside), filed_[1] + filed_[2]);
  EXPECT_EQ(m[1].at, 0u);
  // Flushed by the move: a crash that keeps the move keeps it as it went.
  int kept = 0;
  for (const std::string& file : AfterACrash("/bbs/A.OLD")) {
    if (file == "(none)") continue;
    EXPECT_EQ(file, kOld + filed_[0]);
    ++kept;
  }
  EXPECT_GT(kept, 0);
}

// Only behind a length the record names is the file ours to cut: before
// the record names it, and once others' bytes were found in it, nothing
// is cut.
TEST_F(AsideWriterTest, CutBackOnlyWhereTheRecordNamesIt) {
  std::vector<AsideMessage> m = Input({10});
  AsideSource source("/bbs/.a.out.work");
  AsideWriter w(kAside);
  ASSERT_EQ(w.Open(), 0);
  w.CutBack(0);
  EXPECT_EQ(Read(kAside), kOld);
  ASSERT_EQ(w.Ready(kRecord), 0);
  w.Recorded();
  EXPECT_EQ(w.Append(m, source).stop, AsideWriter::Stop::kNone);
  w.CutBack(kOld.size());
  EXPECT_EQ(Read(kAside), kOld);
  EXPECT_EQ(w.Flush(), 0);
  w.Foreign();
  EXPECT_FALSE(w.recorded());
  EXPECT_EQ(w.doubt(),
            "the set-aside file A.BAD holds what this program did not write");
  w.CutBack(0);
  EXPECT_EQ(Read(kAside), kOld);
}

// A write that fails leaves no part of the message it stopped at, and
// tells which it was.
TEST_F(AsideWriterTest, FailedWriteStopsAtAWholeMessage) {
  std::vector<AsideMessage> m = Input({10, 300 * 1024});
  AsideSource source("/bbs/.a.out.work");
  AsideWriter w(kAside);
  OpenRecorded(w);
  disk_.SetCapacity(kOld.size() + filed_[0].size() + 1000);
  const AsideWriter::Written out = w.Append(m, source);
  EXPECT_EQ(out.stop, AsideWriter::Stop::kWrite);
  EXPECT_EQ(out.err, ENOSPC);
  EXPECT_EQ(out.at, 0u);  // the first piece held both
  EXPECT_EQ(Read(kAside), kOld);
  EXPECT_EQ(m[0].at, kOld.size());
}

// Resuming, the record's file is taken again where it still stands as the
// record names it; else the doubt says what became of it.
TEST_F(AsideWriterTest, ReclaimedOnlyAsTheRecordNamesIt) {
  FileStat st;
  ASSERT_EQ(disk_.LStat(kAside, st), 0);
  const struct {
    AsideWriter::Named named;
    std::string doubt;
  } cases[] = {
      {{st.id, kOld.size()}, ""},
      {{st.id, kOld.size() + 1}, "the set-aside file A.BAD was cut"},
      {{FileId(), 0}, "the set-aside file A.BAD was taken up or replaced"},
  };
  for (const auto& c : cases) {
    AsideWriter w(kAside);
    w.Resume(c.named);
    EXPECT_TRUE(w.to_compare());
    AsideCompare compare;
    EXPECT_EQ(w.Reclaim(compare).has_value(), c.doubt.empty()) << c.doubt;
    EXPECT_EQ(w.recorded(), c.doubt.empty());
    EXPECT_EQ(compare.on(), c.doubt.empty());
    EXPECT_EQ(w.doubt(), c.doubt);
  }
}

}  // namespace
}  // namespace dos
