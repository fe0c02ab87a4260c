// What a local user who can write the station's directories, and nothing
// else, can make the programs do, end to end: a link, hard link, FIFO or
// device at any name the programs touch (the queue report's too) is
// neither followed, nor waited on, nor read or written, and the mail waits; the
// control file of another user is not trusted, a spool file name is no path,
// mail is made for the owner and the group alone. The programs run as another
// user than root where the tests may (as root they could write anything).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// What can stand at a name instead of the file the programs expect.
enum class Kind { kSymlink, kHardLink, kFifo, kDevice };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kSymlink:
      return "symlink";
    case Kind::kHardLink:
      return "hard link";
    case Kind::kFifo:
      return "FIFO";
    case Kind::kDevice:
      return "device";
  }
  return "";
}

// A message in the victim, so that a followed link at an input would put
// it into an output.
const std::string kSecret =
    "To: V@X\r\nFrom: v@x\r\nSubject: secret\r\n\r\nsecret\r\n/EX\r\n";

// A station, the victim beside it (outside its directories), and the runs
// of the programs as the station's user: root's files would be
// writable for a run as root whatever the programs did.
class Planted {
 public:
  Planted() {
    if (s_.RunAsAnotherUser()) user_ = kOther;
    s_.dir().Write("victim", kSecret);
    Own("victim");
    ::chmod(s_.dir().Path("victim").c_str(), 0600);
    s_.dir().MakeDir("victimdir");
    Own("victimdir");
    ::lstat(s_.dir().Path("victim").c_str(), &victim_);
  }

  const ScratchDir& dir() const { return s_.dir(); }

  void Lay(const std::map<std::string, std::string>& files) const {
    for (const auto& [name, bytes] : files) {
      s_.dir().Write(name, bytes);
      Own(name);
    }
  }

  // False when this machine cannot make the kind (a device needs root).
  bool Plant(const std::string& name, Kind kind) const {
    std::string at = s_.dir().Path(name);
    fs::remove_all(at);
    bool dir = name == "drive/pktspool";
    switch (kind) {
      case Kind::kSymlink:
        fs::create_symlink(s_.dir().Path(dir ? "victimdir" : "victim"), at);
        return true;
      case Kind::kHardLink:
        if (dir) return false;  // a directory has one name
        fs::create_hard_link(s_.dir().Path("victim"), at);
        return true;
      case Kind::kFifo:
        return ::mkfifo(at.c_str(), 0666) == 0;
      case Kind::kDevice:
        return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    }
    return false;
  }

  RunResult Run(Program p) const {
    if (p == Program::kRebound) return s_.Run(p);
    return RunProgram(
        BBSPOST_RIG_PATH, s_.dir().Path("bbs"),
        {{"DOSDRIVE", s_.dir().Path("drive")}, {"MYCALL", "MYSTN"}}, {},
        {"--lock-wait-ms", "300"}, std::chrono::seconds(20), user_);
  }

  // The queue report, as the station's user.
  RunResult Report() const {
    return RunProgram(BBSQ_PATH, s_.dir().Path("bbs"),
                      {{"DOSDRIVE", s_.dir().Path("drive")}}, {}, {},
                      std::chrono::seconds(20), user_);
  }

  // Removes whatever was planted in the station, wherever the run moved it.
  void Clear() const {
    for (const char* d : {"bbs", "drive/pktspool", "drive"}) {
      std::string path = s_.dir().Path(d);
      if (!fs::is_directory(fs::symlink_status(path))) {
        fs::remove(path);
        s_.dir().MakeDir(d);
        Own(d);
      }
      for (const auto& e : fs::directory_iterator(path)) {
        struct stat st;
        ::lstat(e.path().c_str(), &st);
        if (!S_ISDIR(st.st_mode) && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
          fs::remove(e.path());
        }
      }
    }
  }

  // The victims outside as they were: never written, cut, chmodded,
  // renamed or deleted, and the secret in no file of the station.
  void ExpectVictimsUntouched() const {
    struct stat st;
    ASSERT_EQ(::lstat(s_.dir().Path("victim").c_str(), &st), 0);
    EXPECT_EQ(dir().Read("victim"), kSecret);
    EXPECT_EQ(st.st_mode, victim_.st_mode);
    EXPECT_EQ(st.st_uid, victim_.st_uid);
    EXPECT_EQ(st.st_ino, victim_.st_ino);
    EXPECT_EQ(st.st_mtim.tv_sec, victim_.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, victim_.st_mtim.tv_nsec);
    EXPECT_EQ(dir().List("victimdir"), std::vector<std::string>{});
    for (const auto& e : fs::recursive_directory_iterator(
             dir().path(), fs::directory_options::none)) {
      struct stat f;
      if (::lstat(e.path().c_str(), &f) != 0 || !S_ISREG(f.st_mode) ||
          f.st_ino == victim_.st_ino) {
        continue;
      }
      std::string rel = fs::relative(e.path(), dir().path());
      EXPECT_EQ(dir().Read(rel)->find("secret"), std::string::npos) << rel;
    }
  }

  // Every regular file of the station's directories, by path.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const char* d : {"bbs", "drive/pktspool"}) {
      for (const std::string& name : dir().List(d)) {
        std::string rel = std::string(d) + "/" + name;
        if (fs::is_regular_file(fs::symlink_status(dir().Path(rel)))) {
          files[rel] = *dir().Read(rel);
        }
      }
    }
    return files;
  }

 private:
  void Own(const std::string& name) const {
    if (user_) ::lchown(s_.dir().Path(name).c_str(), *user_, *user_);
  }

  Station s_;
  std::optional<unsigned> user_;
  struct stat victim_ {};
};

struct Station1 {
  Program program;
  std::map<std::string, std::string> files;
  std::vector<std::string> names;  // that the runs touch
};

// Each program's mail, with a message set aside, and every name it
// touches.
std::vector<Station1> Stations() {
  const std::string no_subject = "To: T\r\n\r\nno subject\r\n/EX\r\n";
  const std::string too_long =
      "From: x@y\r\nSubject: s\r\n" + std::string(1100, '\n') + "/EX\r\n";
  return {
      {Program::kBbspost,
       {{"bbs/BBSPOST.DAT", "A.OUT\r\n"},
        {"bbs/A.OUT", kMessage + no_subject + kMessage}},
       {"bbs/BBSPOST.DAT", "bbs/A.OUT", "bbs/.a.out.work", "bbs/.a.out.record",
        "bbs/.a.out.record.new", "bbs/.a.out.rest", "bbs/.a.out.kept",
        "bbs/.a.out.handed", "bbs/.a.out.lock", "bbs/A.BAD", "bbs/.a.bad.turn",
        "drive/pktspool", "drive/pktspool/mail.in", "drive/pktspool/mail.lck",
        "drive/pktspool/.mail.lck.new", "drive/pktspool/.mail.lck.turn"}},
      {Program::kRebound,
       {{"bbs/ECHO.OUT", kMessage + too_long + kMessage}},
       {"bbs/ECHO.OUT", "bbs/.echo.out.work", "bbs/.echo.out.record",
        "bbs/.echo.out.record.new", "bbs/.echo.out.rest", "bbs/.echo.out.kept",
        "bbs/.echo.out.lock", "bbs/ECHO.IN", "bbs/ECHO.BAD",
        "bbs/.echo.bad.turn"}},
  };
}

// Every name a program touches, with each kind planted there: the run
// ends without blocking, with a line for what it refused; no victim is
// touched; once what was planted is gone, the next run leaves the station
// as one clean run would, every message once.
TEST(SecurityTest, NothingPlantedAtANameIsFollowedOrWaitedOn) {
  for (const Station1& station : Stations()) {
    std::map<std::string, std::string> reference;
    {
      Planted clean;
      clean.Lay(station.files);
      clean.Run(station.program);
      reference = clean.Files();
    }
    const char* program =
        station.program == Program::kBbspost ? "bbspost: " : "rebound: ";
    for (const std::string& name : station.names) {
      for (Kind kind :
           {Kind::kSymlink, Kind::kHardLink, Kind::kFifo, Kind::kDevice}) {
        SCOPED_TRACE(name + ", " + KindName(kind));
        Planted p;
        p.Lay(station.files);
        if (!p.Plant(name, kind)) continue;
        RunResult r = p.Run(station.program);
        EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 3 ||
                    r.status == 4)
            << r.status;
        EXPECT_EQ(r.status == 2, name == "bbs/BBSPOST.DAT");
        EXPECT_EQ(r.out, "");
        for (std::size_t at = 0; at < r.err.size();
             at = r.err.find('\n', at) + 1) {
          EXPECT_TRUE(r.err.compare(at, 9, program) == 0 ||
                      r.err.compare(at, 19, "Too many body line\n") == 0)
              << r.err;
        }
        p.ExpectVictimsUntouched();
        p.Clear();
        // What stood at an input's or the control file's name was no mail.
        if (auto it = station.files.find(name); it != station.files.end()) {
          p.Lay({*it});
        }
        p.Run(station.program);
        EXPECT_EQ(p.Files(), reference);
        p.ExpectVictimsUntouched();
      }
    }
  }
}

// A lock file that a member of the station's group made and holds locked
// (flock): the run neither waits for it nor passes the mail over in
// silence; it refuses the file with a line that names it, status 3, the
// mail stays where it is, and the file too. Once it is gone, the next run
// leaves the station as a clean one.
TEST(SecurityTest, LockHeldByAnotherUserCostsALine) {
  constexpr unsigned kMember = 65533;  // of the group, not the station user
  const std::string no_subject = "To: T\r\n\r\nno subject\r\n/EX\r\n";
  const std::string too_long =
      "From: x@y\r\nSubject: s\r\n" + std::string(1100, '\n') + "/EX\r\n";
  const struct {
    Program program;
    std::string lock;
    std::string err;
  } cases[] = {
      {Program::kBbspost, "bbs/.a.out.lock",
       "bbspost: A.OUT: cannot lock .a.out.lock: a file of another user\n"},
      {Program::kBbspost, "drive/pktspool/.mail.lck.turn",
       "bbspost: A.OUT: spool file \\pktspool\\mail.in: .mail.lck.turn is a "
       "file of another user; unconverted mail kept in the file\n"},
      {Program::kBbspost, "bbs/.a.bad.turn",
       "bbspost: A.OUT: message without Subject: line: cannot set it aside in "
       "A.BAD: .a.bad.turn is a file of another user; unconverted mail kept "
       "in the file\n"},
      {Program::kRebound, "bbs/.echo.out.lock",
       "rebound: ECHO.OUT: cannot lock .echo.out.lock: a file of another "
       "user\n"},
      {Program::kRebound, "bbs/.echo.bad.turn",
       "rebound: ECHO.OUT: message of more than 1023 lines: cannot set it "
       "aside in ECHO.BAD: .echo.bad.turn is a file of another user\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    Planted p;
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
    std::map<std::string, std::string> files;
    if (c.program == Program::kBbspost) {
      files = {{"bbs/BBSPOST.DAT", "A.OUT\r\n"},
               {"bbs/A.OUT", no_subject + kMessage}};
    } else {
      files = {{"bbs/ECHO.OUT", too_long + kMessage}};
    }
    p.Lay(files);
    std::string at = p.dir().Path(c.lock);
    int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, kMember, kMember), 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    RunResult r = p.Run(c.program);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out + r.err, c.err);
    EXPECT_TRUE(p.dir().Exists(c.lock));
    for (const auto& [name, bytes] : files) {
      if (name.ends_with(".OUT")) {
        EXPECT_EQ(p.dir().Read(name), bytes) << name;
      }
    }
    ::close(fd);
    std::remove(at.c_str());
    RunResult again = p.Run(c.program);
    EXPECT_EQ(again.status, c.program == Program::kBbspost ? 3 : 4);
    for (const auto& [name, bytes] : files) {
      if (name.ends_with(".OUT")) {
        EXPECT_FALSE(p.dir().Exists(name)) << name;
      }
    }
  }
}

// A run as root (by hand, beside the timer's) makes the lock files the
// station user's: a run as the station user meanwhile finds them held,
// not unreadable, and leaves that mail to the run at work.
TEST(SecurityTest, LocksOfARunAsRootAreTheStationUsers) {
  Planted p;
  if (::geteuid() != 0) GTEST_SKIP() << "a run as root needs root";
  p.Lay({{"bbs/BBSPOST.DAT", "A.OUT\r\nB.OUT\r\n"},
         {"bbs/A.OUT", kMessage},
         {"bbs/B.OUT", kMessage},
         {"drive/pktspool/mail.lck", ""}});  // the BBS's, for a while
  // Root's, as the operator's guide installs it, for both runs to follow.
  ASSERT_EQ(::chown(p.dir().Path("bbs/BBSPOST.DAT").c_str(), 0, 0), 0);
  std::thread root([&] {
    RunProgram(BBSPOST_RIG_PATH, p.dir().Path("bbs"),
               {{"DOSDRIVE", p.dir().Path("drive")}}, {},
               {"--lock-wait-ms", "20000"}, std::chrono::seconds(60));
  });
  // The run as root waits in its turn for the BBS's lock.
  for (int i = 0; i < 20000 && !p.dir().Exists("drive/pktspool/.mail.lck.new");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct stat st;
  EXPECT_EQ(::lstat(p.dir().Path("bbs/.a.out.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  RunResult r = p.Run(Program::kBbspost);  // as the station user
  std::remove(p.dir().Path("drive/pktspool/mail.lck").c_str());
  root.join();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bbspost: B.OUT: spool file \\pktspool\\mail.in: "
                       ".mail.lck.turn held by "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(p.Run(Program::kBbspost).status, 0);
  EXPECT_EQ(p.dir().Read("drive/pktspool/mail.in"), kEntry + kEntry);
}

// The last line of a report: what it counted in all.
std::string Total(const std::string& report) {
  std::size_t last = report.rfind("\ntotal: ");
  return last == std::string::npos ? report : report.substr(last + 1);
}

// The queue report, with each kind planted at every name it looks at:
// it ends without blocking; a file it would read is refused with a line,
// and counts as none, as if nothing stood there; at a lock's name, what
// stands there is looked at, not read through; a record that is no file
// is one that cannot be used.
TEST(SecurityTest, QueueReportFollowsAndWaitsOnNothingPlanted) {
  const std::map<std::string, std::string> files = {
      {"bbs/BBSPOST.DAT", "A.OUT\r\n"},
      {"bbs/A.OUT", kMessage},
      {"bbs/ECHO.OUT", kMessage},
      {"bbs/.echo.out.work", kMessage}};  // claimed, no record yet
  const std::set<std::string> looked_at = {
      "bbs/.a.out.lock", "bbs/.echo.out.lock", "bbs/.echo.out.record",
      "drive/pktspool/mail.lck"};
  for (const std::string name :
       {"bbs/BBSPOST.DAT", "bbs/A.OUT", "bbs/.a.out.lock", "bbs/.a.out.work",
        "bbs/.a.out.kept", "bbs/A.BAD", "bbs/ECHO.OUT", "bbs/.echo.out.lock",
        "bbs/.echo.out.work", "bbs/.echo.out.record", "bbs/ECHO.BAD",
        "bbs/ECHO.IN", "drive/pktspool", "drive/pktspool/mail.in",
        "drive/pktspool/mail.lck"}) {
    std::string without;
    {
      Planted p;
      p.Lay(files);
      fs::remove_all(p.dir().Path(name));
      without = Total(p.Report().out);
    }
    for (Kind kind :
         {Kind::kSymlink, Kind::kHardLink, Kind::kFifo, Kind::kDevice}) {
      SCOPED_TRACE(name + ", " + KindName(kind));
      Planted p;
      p.Lay(files);
      if (!p.Plant(name, kind)) continue;
      RunResult r = p.Report();
      EXPECT_TRUE(r.status == 1 || r.status == 2 || r.status == 3) << r.status;
      if (name == "bbs/BBSPOST.DAT") {
        EXPECT_TRUE(r.err.starts_with("bbsq: BBSPOST.DAT: ")) << r.err;
      }
      EXPECT_EQ(Total(r.out), without);
      EXPECT_EQ(r.err.empty(), looked_at.contains(name)) << r.err;
      for (std::size_t at = 0; at < r.err.size();
           at = r.err.find('\n', at) + 1) {
        EXPECT_EQ(r.err.compare(at, 6, "bbsq: "), 0) << r.err;
      }
      p.ExpectVictimsUntouched();
    }
  }
}

}  // namespace
