// echosend crashed at every file-system operation, by a kill or a power
// cut, and run once more: every reply must reach the mail server once, and
// the station end as after a run that never crashed. The mail server is
// modelled on the simulated disk: its sendmail takes a message into its
// queue as Postfix's does, a queue file written, flushed and renamed into
// place, the rename flushed, and ends 0 only then; a crash may cut each of
// those steps. The one double a hand-off leaves (a crash between
// sendmail's 0 and the record) is the only one accepted: the same mail,
// Message-ID too, right behind the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "crash_explorer.h"
#include "echo_reply.h"
#include "echosend.h"
#include "hand_off.h"
#include "numbered.h"
#include "rebound.h"

namespace {

// The mail server's queue, /mta: one file per message taken, numbered in
// the order taken, with sendmail's arguments in front of the message.
class SimMta final : public dos::HandOff {
 public:
  int Run(const std::vector<std::string>& argv, int in, std::chrono::seconds,
          dos::Ended& ended) override {
    dos::Disk& disk = dos::TheDisk();
    std::string mail;
    for (const std::string& a : argv) mail += a + "\n";
    mail += "\n";
    char buf[64 * 1024];
    for (std::uint64_t at = 0;;) {
      std::int64_t n = disk.PRead(in, buf, sizeof buf, at);
      if (n < 0) return errno;
      if (n == 0) break;
      mail.append(buf, static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    std::vector<std::string> names;
    if (disk.List("/mta", names) != 0) return errno;
    for (std::size_t n = names.size();; ++n) {
      std::string name = "/mta/" + Numbered("", static_cast<int>(n), "");
      while (name.size() < 11) name.insert(5, "0");
      int fd = disk.Open(name + ".new", O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return errno;
      int err = dos::WriteFully(fd, mail.data(), mail.size());
      if (err == 0 && disk.Sync(fd) != 0) err = errno;
      disk.Close(fd);
      if (err == 0 && disk.RenameNoReplace(name + ".new", name) != 0) {
        err = errno;
        if (err == EEXIST) {
          disk.Unlink(name + ".new");
          continue;
        }
      }
      if (err != 0) return err;
      int dir = disk.Open("/mta", O_RDONLY | O_DIRECTORY, 0);
      if (dir < 0) return errno;
      err = disk.Sync(dir) == 0 ? 0 : errno;
      disk.Close(dir);
      if (err != 0) return err;
      break;
    }
    ended = dos::Ended();
    ended.exited = true;
    return 0;
  }
};

int Echosend() {
  setenv("MAILDOMAIN", "station.example", 1);
  setenv("SENDMAIL", "/usr/sbin/sendmail", 1);
  unsetenv("ECHO_ADDRESS");
  unsetenv("CHARSET");
  SimMta mta;
  dos::HandOff* before = dos::UseHandOff(&mta);
  int status = SendQueue();
  dos::UseHandOff(before);
  return status;
}

int Rebound() {
  setenv("MYCALL", "MYSTN", 1);
  return AnswerQueue();
}

// rebound's run and the echosend run behind it, as the units start them.
int ReboundThenEchosend() {
  Rebound();
  return Echosend();
}

// Doubles weeded out by the views, in all.
int doubles = 0;

// The mail server's queue as one file of the mails in order, a mail
// right behind the same one counted as the one double and left out; what
// a cut sendmail left (a queue file not renamed into place) is none.
// Without the Message-ID lines, place tells apart what the same reply
// became in another file.
crash::View Queue(bool keep_ids) {
  return [keep_ids](crash::Files files) {
    std::vector<std::string> mails;
    for (auto it = files.begin(); it != files.end();) {
      if (!it->first.starts_with("/mta/") || it->first == "/mta/") {
        ++it;
        continue;
      }
      if (!it->first.ends_with(".new")) {
        std::string mail = it->second;
        if (!keep_ids) {
          std::size_t at = mail.find("\nMessage-ID: ");
          if (at != std::string::npos) {
            mail.erase(at + 1, mail.find('\n', at + 1) - at);
          }
        }
        if (!mails.empty() && mails.back() == mail) {
          ++doubles;
        } else {
          mails.push_back(std::move(mail));
        }
      }
      it = files.erase(it);
    }
    std::string queue;
    for (const std::string& m : mails) queue += m + "\x01\n";
    files["/mta/queue"] = queue;
    return files;
  };
}

// A reply as rebound writes it, to to.
std::string Reply(const std::string& to, const std::string& body) {
  return ::Reply(" " + to, to + " test", body);
}

dos::SimDisk Empty() {
  dos::SimDisk disk;
  disk.MakeDirs("/bbs");
  disk.MakeDirs("/drive");
  disk.MakeDirs("/mta");
  return disk;
}

// Replies, one to no call between them; with large, one larger than a
// chunk of the mail's writing, with a line that is read in pieces.
dos::SimDisk::State Station(bool large = false) {
  dos::SimDisk disk = Empty();
  std::string in = "\r\n" + Reply("dk0aa", "Hello\r\n");
  in += Reply("dk1bb",
              large ? crash::Text(2000) + std::string(270000, 'x') + "\r\n"
                    : crash::Text(2000));
  in += Reply("(null)", "from nobody\r\n");
  for (int i = 2; i < 5; ++i) in += Reply(Numbered("dk", i, "cc"), "Hi\r\n");
  disk.WriteFile("/bbs/ECHO.IN", in);
  return disk.state();
}

void Explore(const std::string& what, const dos::SimDisk::State& station,
             bool nested = !crash::kSanitized) {
  doubles = 0;
  crash::Explorer explorer(station, Echosend, Queue(/*keep_ids=*/true));
  crash::Figures f = explorer.Everywhere(nested);
  std::printf(
      "echosend, %s%s: %d crash points, %d crash states, %d runs from them, "
      "%d failed, %d the one double\n",
      what.c_str(),
      crash::kSanitized ? " (sanitizer build: the next run uncrashed)" : "",
      f.points, f.states, f.recoveries, f.failures, doubles);
  EXPECT_EQ(f.failures, 0);
  EXPECT_GT(f.points, 30);
  EXPECT_GT(doubles, 0);  // the case is reached, and only it is accepted
  f = explorer.Chains(100, 6, 20270104u);
  std::printf("echosend, %s, chains of up to six crashes: %d runs, %d failed\n",
              what.c_str(), f.recoveries, f.failures);
  EXPECT_EQ(f.failures, 0);
}

TEST(EchosendCrashTest, RepliesSentAndOneSetAside) {
  dos::SimDisk disk(Station());
  crash::Result r = crash::RunOn(disk, Echosend);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "echosend: ECHO.IN: reply whose addressee \"(null)\" is no call "
            "(no digit) set aside in ECHO.BAD\n");
  std::string queue = Queue(true)(disk.Files())["/mta/queue"];
  EXPECT_EQ(std::count(queue.begin(), queue.end(), '\x01'), 5);
  Explore("replies, one set aside", Station());
}

// A reply larger than what is written of its mail at a time, with a line
// longer than a piece of the reader's.
TEST(EchosendCrashTest, LargeReply) {
  Explore("a large reply", Station(/*large=*/true), /*nested=*/false);
}

// A last reply that rebound may still be writing waits, without a lease to
// tell, until the file is at rest.
TEST(EchosendCrashTest, UnfinishedLastReplyHeldBack) {
  dos::SimDisk disk = Empty();
  disk.RefuseLeases();
  disk.WriteFile("/bbs/ECHO.IN", Reply("dk0aa", "Hello\r\n") +
                                     Reply("dk1bb", "Hi\r\n") +
                                     "To:  dk2cc\r\nFrom: ECHO @ MY");
  Explore("unfinished last reply", disk.state());
}

// A SIGTERM that comes while the record moves behind the first reply
// taken waits for it: the run ends behind that reply, by the signal (main
// raises it again), and the next sends each of the others once.
TEST(EchosendCrashTest, EndingSignalWhileTheRecordIsWrittenWaitsForIt) {
  dos::SimDisk disk(Station());
  bool raised = false;
  disk.AfterEachOp([&](const std::string& what) {
    if (raised || !what.starts_with("write /bbs/.echo.in.record.new") ||
        !disk.ReadFile("/mta/000000")) {
      return;
    }
    raised = true;
    std::raise(SIGTERM);
  });
  crash::Result r = crash::RunOn(disk, Echosend);
  disk.AfterEachOp(nullptr);
  ASSERT_TRUE(raised);
  EXPECT_EQ(dos::EndingSignal(), SIGTERM);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "echosend: ECHO.IN: stopped by signal 15; unsent mail kept in "
            ".echo.in.work; the next run goes on with it\n");
  r = crash::RunOn(disk, Echosend);
  EXPECT_EQ(r.status, 3) << r.err;  // the reply to no call set aside
  doubles = 0;
  std::string queue = Queue(true)(disk.Files())["/mta/queue"];
  EXPECT_EQ(std::count(queue.begin(), queue.end(), '\x01'), 5);
  EXPECT_EQ(doubles, 0);
}

// A second run beside one killed at each operation finds ECHO.IN held and
// leaves it; echosend beside rebound, killed, takes no reply of the
// cut-short run before that run is finished; and what rebound writes while
// echosend, killed, claims is sent once, in order, by the echosend runs
// behind rebound.
TEST(EchosendCrashTest, RunsAtOnceWithEachOtherAndRebound) {
  dos::SimDisk disk(Station());
  std::string queue;
  for (int i = 0; i < 6; ++i) {
    queue += "From: " + Numbered("dl", i, "q") +
             "@x\r\nSubject: " + Numbered("q", i, "") + "\r\n\r\n" +
             crash::Text(i == 3 ? 9000 : 100) + "/EX\r\n";
  }
  disk.WriteFile("/bbs/ECHO.OUT", queue);
  const dos::SimDisk::State station = disk.state();
  auto source = [](std::string_view entry) {
    return entry.find("(null)") != std::string_view::npos ? 'n' : 'r';
  };
  struct Pair {
    const char* what;
    crash::Program first, second;
  } pairs[] = {
      {"echosend beside echosend", Echosend, Echosend},
      {"echosend beside rebound", Rebound, Echosend},
      {"rebound and echosend beside echosend", Echosend, ReboundThenEchosend},
  };
  for (const Pair& p : pairs) {
    doubles = 0;
    crash::AtOnceFigures f =
        crash::AtOnce(station, p.first, p.second, source,
                      /*told_anywhere=*/false, Queue(false));
    std::printf(
        "echosend, %s killed at each operation: %d points, %d waited, %d "
        "failed, %d the one double\n",
        p.what, f.points, f.waited, f.failures, doubles);
    EXPECT_EQ(f.failures, 0) << p.what;
  }
}

}  // namespace
