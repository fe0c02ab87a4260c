// The delivery agent's append crashed at every file-system operation, by a
// kill or a power cut, then the mail server's retry with the same bytes:
// the message must stand in the mail exchange file exactly once, whole;
// with bbspost taking the file up between, exactly once at the BBS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbspost.h"
#include "crash_explorer.h"
#include "deliver_once.h"

namespace {

constexpr char kFile[] = "/bbs/INET.OUT";

std::string Exchange(const std::string& to, const std::string& body) {
  return "To: " + to +
         "\r\nFrom: dk5xy@example.org\r\nDate: Mon, 4 Jan 2027 "
         "10:00:00 +0100\r\nMessage-ID: <" +
         to + "@example.org>\r\nSubject: for " + to + "\r\n\r\n" + body +
         "/EX\r\n";
}

// The retry of a delivery brings the same bytes, under the same key.
int Agent() {
  static const std::string bytes = Exchange("DL1ABC", crash::Text(9000));
  std::string why;
  dos::Delivered done;
  int err = dos::DeliverOnce(kFile, "4f2a9c", bytes, &done, &why);
  if (err != 0) std::fprintf(stderr, "bbsdeliver: %s\n", why.c_str());
  return err == 0 ? 0 : 75;
}

int Bbspost() {
  setenv("MYCALL", "MYSTN", 1);
  return PostAll(std::getenv("MYCALL"));
}

// bbspost takes the file up before the delivery (nothing there yet, or
// what the crash left) and after it.
int AroundBbspost() {
  int a = Bbspost(), b = Agent(), c = Bbspost();
  return a != 0 ? a : b != 0 ? b : c;
}

dos::SimDisk::State Station(bool file) {
  dos::SimDisk disk;
  crash::LayStation(disk, "INET.OUT,x,MAIL.IN\r\n");
  if (file) disk.WriteFile(kFile, Exchange("DK5XY", "an older one\r\n"));
  return disk.state();
}

// The station once another delivery of the day has ended cleanly, its lock
// file removed: the next reads no directory, and looks up its mark by name.
dos::SimDisk::State AfterADelivery() {
  dos::SimDisk disk(Station(true));
  crash::RunOn(disk, [] {
    std::string why;
    dos::Delivered done;
    return dos::DeliverOnce(kFile, "77e1b0",
                            Exchange("DL2XYZ", "the day's first\r\n"), &done,
                            &why);
  });
  return disk.state();
}

void Print(const char* what, const crash::Figures& f) {
  std::printf(
      "bbsdeliver, %s: %d crash points, %d crash states, %d runs from them, "
      "%d failed\n",
      what, f.points, f.states, f.recoveries, f.failures);
}

// A file that is copied into a new one with the message, or, larger,
// has the message appended while it is hidden.
class Appended {
 public:
  Appended() : most_(dos::TheDeliverPolicy().copy_most) {
    dos::TheDeliverPolicy().copy_most = 0;
  }
  ~Appended() { dos::TheDeliverPolicy().copy_most = most_; }
  Appended(const Appended&) = delete;
  Appended& operator=(const Appended&) = delete;

 private:
  std::uint64_t most_;
};

TEST(BbsdeliverCrashTest, EveryOperationThenTheRetry) {
  for (bool file : {true, false}) {
    crash::Explorer explorer(Station(file), Agent);
    crash::Figures f = explorer.Everywhere(/*nested=*/true);
    Print(file ? "onto a file, every operation of it and of the retry"
               : "into a new file, every operation of it and of the retry",
          f);
    EXPECT_EQ(f.failures, 0);
    EXPECT_GT(f.points, 8);
  }
  {
    crash::Explorer explorer(AfterADelivery(), Agent);
    crash::Figures f = explorer.Everywhere(/*nested=*/true);
    Print("after a delivery of the day, every operation of it and the retry",
          f);
    EXPECT_EQ(f.failures, 0);
    EXPECT_GT(f.points, 8);
  }
  Appended appended;
  crash::Explorer explorer(Station(true), Agent);
  crash::Figures f = explorer.Everywhere(/*nested=*/true);
  Print("appended to a hidden file, every operation of it and of the retry", f);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GT(f.points, 8);
}

// The whole messages of a mail exchange file's bytes.
int Messages(std::string_view bytes) {
  int n = 0;
  for (std::size_t at = 0;
       (at = bytes.find("/EX\r\n", at)) != std::string_view::npos; at += 5) {
    n += at == 0 || bytes[at - 1] == '\n';
  }
  return n;
}

// What bbsq counts after a crash of a delivery, the file and what stands
// hidden beside it that the next delivery gives back (LookAtHidden), is
// what the next delivery, of another message, leaves in front of its own.
TEST(BbsdeliverCrashTest, WhatBbsqCountsIsWhatTheNextDeliveryGivesBack) {
  auto another = [] {
    std::string why;
    dos::Delivered done;
    return dos::DeliverOnce(kFile, "77aa", Exchange("DB0ABC", "next\r\n"),
                            &done, &why);
  };
  int states = 0, hidden = 0;
  auto explore = [&](bool file) {
    dos::SimDisk clean(Station(file));
    const int ops = crash::RunOn(clean, Agent).ops;
    for (int op = 0; op <= ops; ++op) {
      dos::SimDisk crashed(Station(file));
      crashed.CrashAt(op);
      crash::RunOn(crashed, Agent);
      if (!crashed.crashed()) continue;
      for (const dos::SimDisk::State& state : crashed.CrashStates()) {
        dos::SimDisk disk(state);
        int counted = Messages(disk.ReadFile(kFile).value_or(""));
        std::vector<dos::LeftHidden> left;
        dos::UseDisk(&disk);
        ASSERT_EQ(dos::LookAtHidden(kFile, left), 0);
        dos::UseDisk(nullptr);
        for (const dos::LeftHidden& h : left) {
          std::string bytes = disk.ReadFile(h.path).value_or("");
          counted += Messages(h.cut ? bytes.substr(0, h.length) : bytes);
        }
        hidden += !left.empty();
        ++states;
        disk.SetCwd("/bbs");
        dos::UseDisk(&disk);
        int err = another();
        dos::UseDisk(nullptr);
        ASSERT_EQ(err, 0) << state.label;
        EXPECT_EQ(Messages(disk.ReadFile(kFile).value_or("")), counted + 1)
            << state.label;
      }
    }
  };
  explore(true);
  explore(false);
  {
    Appended appended;
    explore(true);
  }
  std::printf(
      "bbsdeliver, what bbsq counts after a crash: %d crash states, "
      "%d with files hidden\n",
      states, hidden);
  EXPECT_GT(hidden, 10);
}

TEST(BbsdeliverCrashTest, BbspostTakesUpWhatACrashLeftBeforeTheRetry) {
  crash::Explorer explorer(Station(true), AroundBbspost);
  // bbspost's own crash tests crash its recovering runs.
  crash::Figures f = explorer.Everywhere(/*nested=*/false);
  Print("bbspost before and after it, every operation", f);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GT(f.points, 40);
}

// A kill or a power cut at each operation of a delivery onto a file
// that holds mail, then bbspost, which takes up whatever stands under the
// file's name, then the retry and bbspost again: the BBS stores each
// message once, whole.
TEST(BbsdeliverCrashTest, BbspostBetweenTheCrashAndTheRetry) {
  for (bool copied : {true, false}) {
    std::optional<Appended> appended;
    if (!copied) appended.emplace();
    dos::SimDisk clean(Station(true));
    crash::Result first = crash::RunOn(clean, Agent);
    crash::RunOn(clean, Bbspost);
    const std::string want = clean.ReadFile("/drive/pktspool/MAIL.IN").value();
    int states = 0, failures = 0;
    for (int op = 0; op < first.ops; ++op) {
      dos::SimDisk crashed(Station(true));
      crashed.CrashAt(op);
      crash::RunOn(crashed, Agent);
      for (const dos::SimDisk::State& state : crashed.CrashStates()) {
        ++states;
        dos::SimDisk disk(state);
        crash::RunOn(disk, Bbspost);
        crash::Result retry = crash::RunOn(disk, Agent);
        crash::RunOn(disk, Bbspost);
        std::optional<std::string> got =
            disk.ReadFile("/drive/pktspool/MAIL.IN");
        if (retry.status == 0 && got == want && !disk.ReadFile(kFile)) continue;
        ++failures;
        ADD_FAILURE() << "crash at op " << op << " (" << state.label
                      << "): retry " << retry.status << " " << retry.err
                      << ", spool file of " << (got ? got->size() : 0)
                      << " bytes, not " << want.size();
      }
    }
    std::printf(
        "bbsdeliver, bbspost between the crash and the retry, %s: %d crash "
        "points, %d crash states, %d failed\n",
        copied ? "copied" : "appended", first.ops, states, failures);
    EXPECT_GT(states, 20);
  }
}

// bbspost at work while the agent is killed at each operation: it sees
// only whole messages, and the entries of the two stand once at the BBS.
TEST(BbsdeliverCrashTest, BbspostBesideAKilledDelivery) {
  crash::AtOnceFigures f = crash::AtOnce(
      Station(true), Agent, Bbspost,
      [](std::string_view entry) { return entry.size() > 4 ? entry[4] : '?'; });
  std::printf(
      "bbsdeliver, bbspost beside it killed at each operation: %d points, %d "
      "waited, %d failed\n",
      f.points, f.waited, f.failures);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GT(f.points, 8);
}

}  // namespace
