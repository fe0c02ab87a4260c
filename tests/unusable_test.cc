// Unusable places, end to end, with faults that hold for root too: symlink
// loops, dangling symlinks (a link at a file's name is never followed), a
// path through a plain file, an input that another process deleted
// between runs. Each run ends with its exit status and one line for each
// file it could not use, and every message stays, whole, where it was, or
// is written once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "mail_check.h"
#include "station.h"

namespace {

namespace fs = std::filesystem;

const std::string kMessage = mail_check::Message("A", 0, "> hi\r\n");
const std::string kEntry = "SP A0 < A0\r\nA0 test\r\n\r\n> hi\r\n/EX\r\n";
const std::string kReply =
    "To:  A0\r\nFrom: ECHO @ MYSTN\r\nSubject: A0 test\r\nAuto-Submitted: "
    "auto-replied\r\n\r\n"
    "Response from the Echo server at MYSTN\r\n\r\n\r\n> hi\r\n\r\n"
    "[Server: ECHO @ MYSTN]\r\n/EX\r\n";

void Symlink(const Station& s, const std::string& target,
             const std::string& link) {
  fs::remove_all(s.dir().Path(link));
  fs::create_symlink(target, s.dir().Path(link));
}

// A file whose reading fails after it was opened, even for root.
constexpr const char* kReadFails = "/proc/self/mem";

const std::string kLink = "a symbolic link, which is not followed";

// What a file holds after the run; nullopt when there is none (or no
// readable one).
using Left = std::map<std::string, std::optional<std::string>>;

struct Case {
  std::string name;
  std::function<void(const Station&)> spoil;
  int status;
  std::string err;
  Left left;
};

// The symlinks in the station and where they point.
std::map<std::string, std::string> Links(const Station& s) {
  std::map<std::string, std::string> links;
  for (const auto& e : fs::recursive_directory_iterator(s.dir().path())) {
    if (e.is_symlink()) links[e.path()] = fs::read_symlink(e.path());
  }
  return links;
}

void Check(const Case& c, Program program, const Left& laid) {
  SCOPED_TRACE(c.name);
  Station s;
  for (const auto& [path, bytes] : laid) s.dir().Write(path, *bytes);
  c.spoil(s);
  std::map<std::string, std::string> links = Links(s);
  RunResult r = s.Run(program);
  EXPECT_EQ(Links(s), links);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.err);
  for (const auto& [path, bytes] : c.left) {
    EXPECT_EQ(s.dir().Read(path), bytes) << path;
  }
}

const std::string kMailIn = "drive/pktspool/mail.in";
const std::string kOtherIn = "drive/pktspool/OTHER.IN";

// A.OUT kept as it was, B.OUT converted into OTHER.IN.
Left FirstKept() {
  return {{kMailIn, std::nullopt},
          {kOtherIn, kEntry},
          {"bbs/A.OUT", kMessage},
          {"bbs/B.OUT", std::nullopt}};
}

TEST(UnusableTest, Bbspost) {
  const std::string kept = "; unconverted mail kept in the file\n";
  Left not_a_file = FirstKept();
  not_a_file["bbs/A.OUT"] = std::nullopt;
  Left read_fails = not_a_file;
  read_fails.erase("bbs/A.OUT");  // the link stays, see Check
  Left nothing_done = {{kMailIn, std::nullopt},
                       {kOtherIn, std::nullopt},
                       {"bbs/A.OUT", kMessage},
                       {"bbs/B.OUT", kMessage}};
  const Case cases[] = {
      {"spool directory a dangling symlink",
       [](const Station& s) { Symlink(s, "gone", "drive/pktspool"); }, 3,
       "bbspost: A.OUT: cannot write spool file \\pktspool\\mail.in: " + kLink +
           kept + "bbspost: B.OUT: cannot write spool file " +
           "\\pktspool\\OTHER.IN: " + kLink + kept,
       nothing_done},
      {"spool file a symlink loop",
       [](const Station& s) { Symlink(s, "mail.in", kMailIn); }, 3,
       "bbspost: A.OUT: cannot write spool file \\pktspool\\mail.in: " + kLink +
           kept,
       FirstKept()},
      {"mail exchange file a symlink loop",
       [](const Station& s) { Symlink(s, "A.OUT", "bbs/A.OUT"); }, 3,
       "bbspost: A.OUT: cannot read: " + kLink + "\n", not_a_file},
      {"mail exchange file a symlink to one that fails when read",
       [](const Station& s) { Symlink(s, kReadFails, "bbs/A.OUT"); }, 3,
       "bbspost: A.OUT: cannot read: " + kLink + "\n", read_fails},
      {"mail exchange file a dangling symlink",
       [](const Station& s) { Symlink(s, "gone", "bbs/A.OUT"); }, 3,
       "bbspost: A.OUT: cannot read: " + kLink + "\n", not_a_file},
      {"mail exchange file behind a plain file",
       [](const Station& s) {
         s.dir().Write("bbs/BBSPOST.DAT", "F\\A.OUT\r\nB.OUT,x,OTHER.IN\r\n");
         s.dir().Write("bbs/F", "");
       },
       0, "", FirstKept()},
      {"control file a symlink loop",
       [](const Station& s) { Symlink(s, "BBSPOST.DAT", "bbs/BBSPOST.DAT"); },
       2, "bbspost: BBSPOST.DAT: cannot read: " + kLink + "\n", nothing_done},
      {"control file a dangling symlink",
       [](const Station& s) { Symlink(s, "gone", "bbs/BBSPOST.DAT"); }, 2,
       "bbspost: BBSPOST.DAT: cannot read: " + kLink + "\n", nothing_done},
  };
  for (const Case& c : cases) {
    Check(c, Program::kBbspost,
          {{"bbs/BBSPOST.DAT", "A.OUT\r\nB.OUT,x,OTHER.IN\r\n"},
           {"bbs/A.OUT", kMessage},
           {"bbs/B.OUT", kMessage}});
  }
}

TEST(UnusableTest, Rebound) {
  const Left untouched = {{"bbs/ECHO.IN", std::nullopt},
                          {"bbs/ECHO.OUT", kMessage}};
  const Left no_queue = {{"bbs/ECHO.IN", std::nullopt},
                         {"bbs/ECHO.OUT", std::nullopt}};
  const Case cases[] = {
      {"ECHO.IN a dangling symlink into a missing directory",
       [](const Station& s) { Symlink(s, "gone/ECHO.IN", "bbs/ECHO.IN"); }, 3,
       "rebound: ECHO.IN: cannot open: " + kLink + "\n", untouched},
      {"ECHO.IN a symlink loop",
       [](const Station& s) { Symlink(s, "ECHO.IN", "bbs/ECHO.IN"); }, 3,
       "rebound: ECHO.IN: cannot open: " + kLink + "\n", untouched},
      // A link at the queue's name is no queue, and waits with status 3.
      {"ECHO.OUT a symlink loop",
       [](const Station& s) { Symlink(s, "ECHO.OUT", "bbs/ECHO.OUT"); }, 3,
       "rebound: ECHO.OUT: cannot read: " + kLink + "\n", no_queue},
      {"ECHO.OUT a symlink to one that fails when read",
       [](const Station& s) { Symlink(s, kReadFails, "bbs/ECHO.OUT"); },
       3,
       "rebound: ECHO.OUT: cannot read: " + kLink + "\n",
       {{"bbs/ECHO.IN", std::nullopt}}},
      {"ECHO.OUT a dangling symlink",
       [](const Station& s) { Symlink(s, "gone", "bbs/ECHO.OUT"); }, 3,
       "rebound: ECHO.OUT: cannot read: " + kLink + "\n", no_queue},
  };
  for (const Case& c : cases) {
    Check(c, Program::kRebound, {{"bbs/ECHO.OUT", kMessage}});
  }
}

// Another process deletes an input that a run left unfinished: the next
// run finds no mail, and what the first wrote stands once.
TEST(UnusableTest, InputDeletedBetweenRuns) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  s.dir().Write("bbs/A.OUT", kMessage + "To: T\r\n");
  s.dir().Write("bbs/ECHO.OUT", kMessage + "From: x@y\r\n" +
                                    std::string(1024, '\n') + "/EX\r\n");
  EXPECT_EQ(s.Run(Program::kBbspost).status, 3);
  EXPECT_EQ(s.Run(Program::kRebound).status, 4);
  fs::remove(s.dir().Path("bbs/A.OUT"));
  fs::remove(s.dir().Path("bbs/ECHO.OUT"));
  for (Program p : {Program::kBbspost, Program::kRebound}) {
    RunResult r = s.Run(p);
    EXPECT_EQ(r.status, p == Program::kBbspost ? 0 : 2);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_EQ(s.dir().Read("drive/pktspool/mail.in"), kEntry);
  EXPECT_EQ(s.dir().Read("bbs/ECHO.IN"), kReply);
}

}  // namespace
