// The command line of the three programs, end to end: "--help" and
// "--version" print the usage or the version and end 0, touching nothing
// in a station where every program would have work to do; other
// arguments are ignored, and the run does its work as without them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_check.h"
#include "station.h"

namespace {

struct Program {
  const char* name;
  const char* path;
};
const Program kPrograms[] = {
    {"bbspost", BBSPOST_PATH}, {"rebound", REBOUND_PATH}, {"bbsq", BBSQ_PATH}};

// A station with mail for each program: an input, the echo queue, entries
// for the BBS and a lock a killed run left, which a run would remove.
void Lay(const Station& s, bool lock = true) {
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/A.OUT", mail_check::Message("A", 0, "> hi\r\n"));
  s.dir().Write("bbs/ECHO.OUT", mail_check::Message("E", 0, "> hi\r\n"));
  s.dir().Write("bbs/ECHO.IN", "");
  s.dir().Write("drive/pktspool/mail.in", "SP A < B\r\ns\r\n/EX\r\n");
  if (lock) s.dir().Write("drive/pktspool/mail.lck", "999999999\n");
}

RunResult RunWith(const Station& s, const Program& p,
                  const std::vector<std::string>& args) {
  return RunProgram(p.path, s.dir().Path("bbs"),
                    {{"DOSDRIVE", s.dir().Path("drive")}, {"MYCALL", "MYSTN"}},
                    {}, args);
}

TEST(ArgumentsTest, HelpAndVersionTouchNothing) {
  const struct {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{"--help"}, false},
      {{"--version"}, true},
      {{"-x", "--help", "--version"}, false},  // the first of the two
      {{"--", "--version", "--help"}, true},
  };
  for (const Program& p : kPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " " + testing::PrintToString(c.args));
      Station s;
      Lay(s);
      const Snapshot before = Take(s);
      RunResult r = RunWith(s, p, c.args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      if (c.version) {
        EXPECT_EQ(r.out, std::string(p.name) + " " + PROJECT_VERSION "\n");
      } else {
        EXPECT_TRUE(r.out.starts_with("usage: " + std::string(p.name) +
                                      " [--help | --version]\n"))
            << r.out;
        EXPECT_TRUE(r.out.find("See " + std::string(p.name) + "(1).\n") !=
                    std::string::npos)
            << r.out;
      }
      EXPECT_TRUE(Take(s) == before) << "the station changed";
    }
  }
}

// Not even a missing control file or queue is looked at.
TEST(ArgumentsTest, HelpInAnEmptyDirectory) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Station s;
    const Snapshot before = Take(s);
    RunResult r = RunWith(s, p, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Take(s) == before);
  }
}

// Any other argument is ignored: the runs do their work, and say what
// they say without arguments (no lock: bbsq would tell its age).
TEST(ArgumentsTest, OtherArgumentsAreIgnored) {
  const std::vector<std::string> others = {"-h", "--HELP", "-V", "--help=x",
                                           "x"};
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Station plain, with;
    Lay(plain, false);
    Lay(with, false);
    RunResult without_args = RunWith(plain, p, {});
    RunResult r = RunWith(with, p, others);
    EXPECT_EQ(r.status, without_args.status);
    EXPECT_EQ(r.out, without_args.out);
    EXPECT_EQ(r.err, without_args.err);
    for (const char* file : {"bbs/A.OUT", "bbs/ECHO.OUT", "bbs/ECHO.IN",
                             "drive/pktspool/mail.in"}) {
      EXPECT_EQ(with.dir().Read(file), plain.dir().Read(file)) << file;
    }
  }
  // And the work was done.
  Station s;
  Lay(s, false);
  EXPECT_EQ(RunWith(s, kPrograms[0], others).status, 0);
  EXPECT_FALSE(s.dir().Exists("bbs/A.OUT"));
  EXPECT_EQ(RunWith(s, kPrograms[1], others).status, 0);
  EXPECT_FALSE(s.dir().Exists("bbs/ECHO.OUT"));
}

}  // namespace
