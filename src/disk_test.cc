#include "disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "forwarding_disk.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kSecret = "secret\n";

// What can be planted at a name in a directory that others can write, and
// the errno the safe open answers it with.
struct Plant {
  std::string kind;
  std::function<bool(const ScratchDir&, const std::string&)> make;
  int err;
};

bool MakeSocket(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (s < 0 || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  bool made = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return made;
}

const Plant kPlants[] = {
    {"symlink to a file",
     [](const ScratchDir& d, const std::string& at) {
       fs::create_symlink(d.Path("victim"), d.Path(at));
       return true;
     },
     dos::kSymlink},
    {"dangling symlink",
     [](const ScratchDir& d, const std::string& at) {
       fs::create_symlink(d.Path("gone"), d.Path(at));
       return true;
     },
     dos::kSymlink},
    {"hard link",
     [](const ScratchDir& d, const std::string& at) {
       fs::create_hard_link(d.Path("victim"), d.Path(at));
       return true;
     },
     dos::kLinked},
    {"FIFO",
     [](const ScratchDir& d, const std::string& at) {
       return ::mkfifo(d.Path(at).c_str(), 0666) == 0;
     },
     dos::kNotRegular},
    {"character device",  // where the run may make one
     [](const ScratchDir& d, const std::string& at) {
       return ::mknod(d.Path(at).c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     },
     dos::kNotRegular},
    {"socket",
     [](const ScratchDir& d, const std::string& at) {
       return MakeSocket(d.Path(at));
     },
     dos::kNotRegular},
    {"directory",
     [](const ScratchDir& d, const std::string& at) {
       d.MakeDir(at);
       return true;
     },
     EISDIR},
};

// Each way of opening, before every plant: refused with its errno, never
// blocking, the victim neither read into nor changed, the plant left.
TEST(DiskTest, NothingButARegularFileOfOneLinkIsTaken) {
  const struct {
    std::string how;
    std::function<int(const std::string&)> open;
  } opens[] = {
      {"read", [](const std::string& p) { return dos::OpenSafe(p, O_RDONLY); }},
      {"append",
       [](const std::string& p) {
         return dos::OpenSafe(p, O_RDWR | O_CREAT | O_APPEND, 0600);
       }},
      {"write, cutting asked for",
       [](const std::string& p) {
         return dos::OpenSafe(p, O_WRONLY | O_TRUNC);
       }},
      {"fresh", [](const std::string& p) { return dos::CreateFresh(p, 0600); }},
  };
  for (const Plant& plant : kPlants) {
    for (const auto& o : opens) {
      SCOPED_TRACE(plant.kind + ", " + o.how);
      ScratchDir d;
      d.Write("victim", kSecret);
      fs::permissions(d.Path("victim"), fs::perms(0640));
      if (!plant.make(d, "name")) continue;  // not here
      auto before = fs::symlink_status(d.Path("name")).type();
      errno = 0;
      int fd = o.open(d.Path("name"));
      EXPECT_EQ(fd, -1);
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(errno, plant.err);
      EXPECT_EQ(d.Read("victim"), kSecret);
      EXPECT_EQ(fs::status(d.Path("victim")).permissions(), fs::perms(0640));
      EXPECT_EQ(fs::symlink_status(d.Path("name")).type(), before);
      EXPECT_EQ(dos::RemoveOurs(d.Path("name")), plant.err);
      EXPECT_TRUE(fs::exists(fs::symlink_status(d.Path("name"))));
    }
  }
}

TEST(DiskTest, RegularFilesAreTakenAndMade) {
  ScratchDir d;
  d.Write("f", "old");
  int fd = dos::OpenSafe(d.Path("f"), O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking once checked
  EXPECT_EQ(dos::WriteFully(fd, "er", 2), 0);
  ::close(fd);
  EXPECT_EQ(d.Read("f"), "older");

  fd = dos::OpenSafe(d.Path("new"), O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(d.Read("new"), "");

  errno = 0;
  EXPECT_EQ(dos::OpenSafe(d.Path("none"), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);

  // A fresh file takes the place of one an interrupted run left.
  d.Write("tmp", "left");
  fd = dos::CreateFresh(d.Path("tmp"), 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(d.Read("tmp"), "");
  EXPECT_EQ(dos::RemoveOurs(d.Path("tmp")), 0);
  EXPECT_FALSE(d.Exists("tmp"));
  EXPECT_EQ(dos::RemoveOurs(d.Path("tmp")), 0);
}

// A name that another process removes as it is opened, as the BBS deletes
// a spool file it has read: the file that had the name has no link left,
// which is no second name of anything. The open goes on as one a moment
// later would: a file made anew, or none there. A hard link stays refused
// (see above).
TEST(DiskTest, AFileRemovedAsItIsOpenedIsNoFileOfMoreLinks) {
  ScratchDir d;
  const std::string path = d.Path("spool");
  pid_t remover = ::fork();
  ASSERT_GE(remover, 0);
  if (remover == 0) {
    for (;;) {
      ::unlink(path.c_str());
      ::usleep(20);
    }
  }
  int made = 0, read = 0;
  for (int i = 0; i < 20000; ++i) {
    errno = 0;
    int fd = dos::OpenSafe(path, O_RDWR | O_CREAT | O_APPEND, 0600);
    // Only a name removed at every look in a row counts as replaced.
    if (fd < 0) {
      EXPECT_EQ(errno, dos::kReplaced);
    }
    made += fd >= 0;
    if (fd >= 0) ::close(fd);
    errno = 0;
    fd = dos::OpenSafe(path, O_RDONLY);
    if (fd < 0) {
      EXPECT_EQ(errno, ENOENT);
    }
    read += fd >= 0;
    if (fd >= 0) ::close(fd);
    if (HasFailure()) break;
  }
  ::kill(remover, SIGKILL);
  ::waitpid(remover, nullptr, 0);
  EXPECT_GT(made, 0);
  EXPECT_GT(read, 0);
}

// A disk whose writes take at most a few bytes each, as a write of 2 GiB
// or more takes a part: none of them is a full disk.
class ShortWrites final : public ForwardingDisk {
 public:
  using ForwardingDisk::ForwardingDisk;
  std::int64_t Write(int fd, const char* buf, std::size_t size) override {
    return ForwardingDisk::Write(fd, buf, std::min<std::size_t>(size, take));
  }
  std::size_t take = 3;
};

TEST(DiskTest, WritesGoOnAfterShortOnes) {
  ScratchDir d;
  ShortWrites disk(dos::TheDisk());
  dos::Disk* was = dos::UseDisk(&disk);
  int fd = dos::OpenSafe(d.Path("f"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dos::WriteFully(fd, "0123456789", 10), 0);
  disk.take = 0;  // takes nothing: full
  EXPECT_EQ(dos::WriteFully(fd, "x", 1), ENOSPC);
  ::close(fd);
  dos::UseDisk(was);
  EXPECT_EQ(d.Read("f"), "0123456789");
}

// A directory swapped for a link to another one while it is open: its
// files are still reached in the directory that was opened.
TEST(DiskTest, AnOpenDirectoryCannotBeSwapped) {
  ScratchDir d;
  d.MakeDir("spool");
  d.MakeDir("elsewhere");
  std::string reached;
  int dir = dos::TheDisk().OpenDirectory(d.Path("spool"), reached);
  ASSERT_GE(dir, 0);
  fs::rename(d.Path("spool"), d.Path("old"));
  fs::create_directory_symlink(d.Path("elsewhere"), d.Path("spool"));
  int fd =
      dos::OpenSafe(reached + "/mail.in", O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dos::WriteFully(fd, "x", 1), 0);
  ::close(fd);
  ::close(dir);
  EXPECT_EQ(d.Read("old/mail.in"), "x");
  EXPECT_EQ(d.List("elsewhere"), std::vector<std::string>{});

  // A link, or anything but a directory, is not opened.
  for (const char* name : {"spool", "old/mail.in"}) {
    errno = 0;
    EXPECT_EQ(dos::TheDisk().OpenDirectory(d.Path(name), reached), -1);
    EXPECT_EQ(errno, name == std::string("spool") ? ELOOP : ENOTDIR);
  }
}

}  // namespace
