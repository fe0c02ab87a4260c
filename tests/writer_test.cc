// Mail software that opens an input once and appends to it as mail
// arrives, holding it open between messages and pausing inside one, while
// the programs run: nothing is lost and no message is converted in parts.
// With a lease (the runs are the file's owner) a writer that holds the
// file open is at work however long it pauses; without one (the runs are
// another user) the settle time tells.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "mail_writer.h"
#include "station.h"

namespace {

struct Case {
  Program program;
  bool lease;
  bool inside;  // the writer pauses inside a message, not between two
};

std::string Name(const Case& c) {
  return std::string(c.program == Program::kBbspost ? "Bbspost" : "Rebound") +
         (c.lease ? "_Lease" : "_NoLease") +
         (c.inside ? "_PauseInsideAMessage" : "_PauseBetweenMessages");
}

void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

class WriterTest : public testing::TestWithParam<Case> {};

TEST_P(WriterTest, HeldOpenInputLosesNothingAndIsNeverCutAtAPause) {
  const Case c = GetParam();
  Station s;
  if (!c.lease) s.RefuseLeases();
  const auto [input, work, output, aside, out] = LayRaceStation(s, c.program);
  const std::string second = RaceMessage(1);
  const std::size_t cut = c.inside ? second.find("body") : 0;

  int fd = ::open(s.dir().Path(input).c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto write = [fd](const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  };
  write(RaceMessage(0) + second.substr(0, cut));
  // With a lease, a pause longer than the settle time changes nothing.
  if (c.lease) SetBack(s, input);
  auto quiet = [&](const char* when) {
    RunResult r = s.Run(c.program);
    EXPECT_EQ(r.status, 0) << when;
    EXPECT_EQ(r.err, "") << when;
  };
  // Twice while the writer pauses: the first message goes, the file stays
  // for what the writer adds.
  for (const char* when : {"first run", "second run"}) {
    quiet(when);
    EXPECT_EQ(s.dir().Read(output), out(0)) << when;
    EXPECT_FALSE(s.dir().Exists(input)) << when;
    EXPECT_TRUE(s.dir().Exists(work)) << when;
  }
  write(second.substr(cut) + RaceMessage(2));
  ASSERT_EQ(::close(fd), 0);
  // Without a lease only the file's time tells that the writer is done.
  if (!c.lease) {
    quiet("run right after the writer");
    EXPECT_EQ(s.dir().Read(output), out(0) + out(1) + out(2));
    EXPECT_TRUE(s.dir().Exists(work));
    SetBack(s, work);
  }
  quiet("last run");
  EXPECT_EQ(s.dir().Read(output), out(0) + out(1) + out(2));
  EXPECT_EQ(s.dir().List("bbs"),
            std::vector<std::string>{
                c.program == Program::kBbspost ? "BBSPOST.DAT" : "ECHO.IN"});
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterTest,
                         testing::ValuesIn(std::vector<Case>{
                             {Program::kBbspost, true, false},
                             {Program::kBbspost, true, true},
                             {Program::kBbspost, false, false},
                             {Program::kBbspost, false, true},
                             {Program::kRebound, true, false},
                             {Program::kRebound, true, true},
                             {Program::kRebound, false, false},
                             {Program::kRebound, false, true},
                         }),
                         [](const testing::TestParamInfo<Case>& info) {
                           return Name(info.param);
                         });

}  // namespace
