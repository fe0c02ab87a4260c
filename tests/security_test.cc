// What a local user who can write the station's directories, and nothing
// else, can make the programs do, end to end: the control file of another
// user is not trusted, a spool file name is no path, mail is made for the
// owner and the group alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station.h"

namespace {

namespace fs = std::filesystem;

const std::string kMessage =
    "To: CALL1@BBS1\r\nFrom: call2@host2\r\nSubject: Test\r\n\r\nHello\r\n"
    "/EX\r\n";
const std::string kEntry =
    "SP CALL1@BBS1 < call2\r\nTest\r\n\r\nHello\r\n/EX\r\n";
constexpr unsigned kOther = 65534;

unsigned ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

mode_t Umask() {
  mode_t now = ::umask(0);
  ::umask(now);
  return now;
}

// As ssh with a key file: only a control file that no one but the running
// user or root can have written is followed.
TEST(SecurityTest, ControlFileOfAnotherWriterIsNotTrusted) {
  const struct {
    unsigned mode;
    bool other_owner;
    int status;
    std::string err;
  } cases[] = {
      {0644, false, 0, ""},
      {0600, false, 0, ""},
      {0664, false, 2,
       "bbspost: BBSPOST.DAT: not trusted: writable by others than its owner "
       "(mode 0664)\n"},
      {0646, false, 2,
       "bbspost: BBSPOST.DAT: not trusted: writable by others than its owner "
       "(mode 0646)\n"},
      {0644, true, 2,
       "bbspost: BBSPOST.DAT: not trusted: owned by user 65534, neither this "
       "user nor root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << c.other_owner);
    if (c.other_owner && ::geteuid() != 0) continue;  // cannot give it away
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
    s.dir().Write("bbs/A.OUT", kMessage);
    ASSERT_EQ(::chmod(s.dir().Path("bbs/BBSPOST.DAT").c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(s.dir().Path("bbs/BBSPOST.DAT").c_str(), kOther, 0), 0);
    }
    RunResult r = s.Run(Program::kBbspost);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out + r.err, c.err);
    EXPECT_EQ(s.dir().Read("bbs/A.OUT"),
              c.status == 0 ? std::nullopt : std::optional(kMessage));
  }
}

// A spool file name that is a path would put entries, and the files made
// for them, anywhere: nothing of its line is converted.
TEST(SecurityTest, SpoolFileNameIsNoPath) {
  for (const std::string name :
       {"..\\..\\x", "../x", "SUB\\MAIL.IN", "\\x", "..", "."}) {
    SCOPED_TRACE(name);
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x," + name + "\r\nB.OUT\r\n");
    s.dir().Write("bbs/A.OUT", kMessage);
    s.dir().Write("bbs/B.OUT", kMessage);
    s.dir().MakeDir("drive/pktspool/SUB");
    RunResult r = s.Run(Program::kBbspost);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out + r.err, "bbspost: A.OUT: spool file name \"" + name +
                                 "\" is no name of a file in \\pktspool\\\n");
    EXPECT_EQ(s.dir().Read("bbs/A.OUT"), kMessage);
    EXPECT_EQ(s.dir().Read("drive/pktspool/mail.in"), kEntry);
    EXPECT_EQ(s.dir().List("drive/pktspool"),
              (std::vector<std::string>{"SUB", "mail.in"}));
    EXPECT_EQ(s.dir().List("drive/pktspool/SUB"), std::vector<std::string>{});
    EXPECT_EQ(s.dir().List("drive"), std::vector<std::string>{"pktspool"});
    EXPECT_EQ(s.dir().List("."), (std::vector<std::string>{"bbs", "drive"}));
  }
}

// Files made to hold mail are for the owner and the group (the BBS and
// the mail software) alone, whatever the input's mode.
TEST(SecurityTest, OutputsAreMadeForOwnerAndGroup) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/A.OUT", kMessage + "To: x\r\n\r\nno subject\r\n/EX\r\n");
  s.dir().Write("bbs/ECHO.OUT",
                "From: x@y\r\n" + std::string(1100, '\n') + "/EX\r\n" +
                    "From: a@b\r\nSubject: s\r\n\r\nhi\r\n/EX\r\n");
  for (const char* f : {"bbs/A.OUT", "bbs/ECHO.OUT"}) {
    ASSERT_EQ(::chmod(s.dir().Path(f).c_str(), 0666), 0);
  }
  EXPECT_EQ(s.Run(Program::kBbspost).status, 3);
  EXPECT_EQ(s.Run(Program::kRebound).status, 4);
  const unsigned made = 0660u & ~Umask();
  for (const char* f :
       {"drive/pktspool/mail.in", "bbs/A.BAD", "bbs/ECHO.IN", "bbs/ECHO.BAD"}) {
    EXPECT_EQ(ModeOf(s.dir().Path(f)), made) << f;
  }
  // One that exists keeps its mode.
  s.dir().Write("bbs/ECHO.OUT", "From: a@b\r\nSubject: s\r\n\r\nhi\r\n/EX\r\n");
  ASSERT_EQ(::chmod(s.dir().Path("bbs/ECHO.IN").c_str(), 0604), 0);
  EXPECT_EQ(s.Run(Program::kRebound).status, 0);
  EXPECT_EQ(ModeOf(s.dir().Path("bbs/ECHO.IN")), 0604u);
}

}  // namespace
