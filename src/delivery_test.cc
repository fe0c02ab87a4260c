#include "delivery.h"

#include <gtest/gtest.h>

#include <string>

#include "sim_disk.h"

namespace dos {
namespace {

constexpr std::string_view kOld = "SP OLD < x\r\n/EX\r\n";

std::string Entry(int i) {
  return "SP T" + std::to_string(i) + " < f\r\ns\r\n/EX\r\n";
}

class DeliveryTest : public testing::Test {
 protected:
  DeliveryTest() {
    disk_.MakeDirs("/d");
    disk_.WriteFile("/d/out", std::string(kOld));
    UseDisk(&disk_);
  }
  ~DeliveryTest() override { UseDisk(nullptr); }

  // Not Setup(): that name is GoogleTest's guard against a misspelt SetUp().
  DeliverySetup MakeSetup() const {
    DeliverySetup s;
    s.path = "/d/out";
    s.head = "SP ";
    s.record = "/d/rec";
    s.record_tmp = "/d/rec.new";
    // A string moved in, not the literal copied: g++ 12 at -O2 and above
    // takes that copy for one that may overlap (-Wrestrict).
    s.progress.key = std::string("k");
    return s;
  }

  // Puts entries from..to - 1, message i ending at input offset 10 * i.
  int PutEntries(Delivery& d, int from, int to) {
    for (int i = from; i < to; ++i) {
      d.Entry().append(Entry(i));
      if (int err = d.Commit(10 * (i + 1))) return err;
    }
    return d.Flush();
  }

  // The record a first delivery of n entries left, and the output then.
  Progress Interrupted(int n) {
    Delivery d(MakeSetup());
    EXPECT_EQ(PutEntries(d, 0, n), 0);
    Progress p;
    EXPECT_EQ(ReadProgress("/d/rec", p), 0);
    return p;
  }

  std::string Out() const { return disk_.ReadFile("/d/out").value_or(""); }

  SimDisk disk_;
};

TEST_F(DeliveryTest, RecordsBeforeItWritesAndGathersWholeEntries) {
  Delivery d(MakeSetup());
  d.Entry().append(Entry(0));
  EXPECT_EQ(d.Commit(10), 0);
  d.Entry().append("SP half");
  d.Discard();
  EXPECT_FALSE(disk_.ReadFile("/d/rec"));  // nothing written yet
  EXPECT_EQ(d.Flush(), 0);
  EXPECT_EQ(Out(), std::string(kOld) + Entry(0));
  EXPECT_EQ(d.done(), 10u);
  Progress p;
  ASSERT_EQ(ReadProgress("/d/rec", p), 0);
  EXPECT_EQ(p.length, kOld.size());
  EXPECT_EQ(p.from, 0u);
}

// Resumed, the entries found whole are passed over, the front part of one
// is cut off, and the rest follow: each entry once.
TEST_F(DeliveryTest, ResumeFindsWholeEntriesAndCutsAHalfOne) {
  for (std::size_t half : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
    SCOPED_TRACE(half);
    disk_.WriteFile("/d/out", std::string(kOld));
    Progress p = Interrupted(2);
    disk_.WriteFile("/d/out", Out() + Entry(2).substr(0, half));
    Delivery d(MakeSetup());
    std::string why;
    ASSERT_TRUE(d.Resume(p, why)) << why;
    EXPECT_EQ(PutEntries(d, 0, 4), 0);
    EXPECT_EQ(Out(),
              std::string(kOld) + Entry(0) + Entry(1) + Entry(2) + Entry(3));
    EXPECT_EQ(d.doubt(), "");
  }
}

// A write that fails after a cut leaves the output as the cut left it,
// though the output was opened before the cut (as rebound opens it).
TEST_F(DeliveryTest, FailedWriteAfterACutLeavesTheCut) {
  Progress p = Interrupted(1);
  std::string whole = Out();
  disk_.WriteFile("/d/out", whole + "SP T1 <");
  disk_.SetCapacity(whole.size() + 100);  // the record takes some too
  Delivery d(MakeSetup());
  std::string why;
  ASSERT_TRUE(d.Resume(p, why)) << why;
  ASSERT_EQ(d.Open(), 0);
  d.Entry().append(Entry(0));
  EXPECT_EQ(d.Commit(10), 0);
  d.Entry().append(Entry(1) + std::string(200, 'x'));
  EXPECT_EQ(d.Commit(20), 0);
  EXPECT_EQ(d.Flush(), ENOSPC);
  EXPECT_EQ(Out(), whole);
  EXPECT_EQ(d.done(), 10u);
}

TEST_F(DeliveryTest, ForeignBytesOrAnotherOutputAreNoResume) {
  Progress p = Interrupted(1);
  disk_.WriteFile("/d/out", Out() + "not ours\r\n");
  {
    Delivery d(MakeSetup());
    std::string why;
    ASSERT_TRUE(d.Resume(p, why));
    EXPECT_EQ(PutEntries(d, 0, 2), 0);
    EXPECT_NE(d.doubt(), "");  // entry 1 goes behind them
    EXPECT_TRUE(Out().ends_with("not ours\r\n" + Entry(1)));
  }
  ASSERT_EQ(ReadProgress("/d/rec", p), 0);  // recorded anew from there
  EXPECT_EQ(p.from, 10u);
  UseDisk(nullptr);
  disk_.WriteFile("/d/other", "");
  UseDisk(&disk_);
  ASSERT_EQ(disk_.Rename("/d/other", "/d/out"), 0);  // taken up, made anew
  Delivery d(MakeSetup());
  std::string why;
  EXPECT_FALSE(d.Resume(p, why));
  EXPECT_NE(why, "");
}

}  // namespace
}  // namespace dos
