/*
 * Runs SimDisk, an in-memory disk with POSIX-like calls, through file operations and simulated
 * crashes, and compares results, errno, operation logs and file trees. Setup helpers such as
 * WriteFile and MakeDirs put durable files in place without being counted; the calls under test
 * then count as numbered ops from 0. A crash test names an op with CrashAt, runs up to it, and
 * asks CrashStates what a kill or a power cut could leave. Each state can seed a new SimDisk,
 * which is how ByKind reads its files and how a run goes on after a crash.
 */
#include "sim_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using dos::FileStat;
using dos::SimDisk;
using Tree = std::map<std::string, std::string>;

// With O_CREAT or O_TRUNC in its flags an open is one counted op, so each open with kNew moves the
// numbers given to CrashAt by one. An open for writing without them is not counted.
constexpr int kNew = O_WRONLY | O_CREAT | O_TRUNC;
// O_DIRECTORY makes the open of a plain file fail with ENOTDIR. Being read-only, such an open is
// not counted as an op.
constexpr int kDir = O_RDONLY | O_DIRECTORY;

// Takes the length from the string, so zero bytes inside it are written too. The result is that of
// Write: the count of bytes taken, which a full disk can make smaller than asked, or -1 with errno
// set.
std::int64_t Put(SimDisk& d, int fd, const std::string& bytes) {
  return d.Write(fd, bytes.data(), bytes.size());
}

// Reads from the descriptor's current offset to the end, so the result also shows where earlier
// calls left the offset.
std::string ReadRest(SimDisk& d, int fd) {
  std::string out;
  // Kept small so that longer contents need several reads: 13 bytes come as 4, 4, 4 and 1, and the
  // read that returns 0 ends the loop.
  char buf[4];
  while (std::int64_t n = d.Read(fd, buf, sizeof buf)) {
    if (n < 0) return "error";
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Costs one op, the sync, since neither the read-only open nor the close is counted. A directory
// is synced by passing kDir. After a crash the open gives -1 and the sync fails as well.
int SyncPath(SimDisk& d, const std::string& path, int flags = O_RDONLY) {
  int fd = d.Open(path, flags, 0);
  int r = d.Sync(fd);
  d.Close(fd);
  return r;
}

// "/a" held "old", durably, and is rewritten to "new" by ops 0 and 1.
int RewriteA(SimDisk& d) {
  // Setup, neither counted nor open to loss: "old" is what a power cut falls back to as long as
  // the rewrite is not synced.
  d.WriteFile("/a", "old");
  int fd = d.Open("/a", O_WRONLY | O_TRUNC, 0);
  Put(d, fd, "new");
  return fd;
}

// The states a crash leaves after RewriteA and a create of "/b".
const std::map<std::string, Tree> kRewrittenThenB = {
    {"kill", {{"/a", "new"}, {"/b", ""}}},
    {"power cut, 0 of 1 dir changes, data lost", {{"/a", "old"}}},
    {"power cut, 0 of 1 dir changes, data kept", {{"/a", "new"}}},
    {"power cut, 1 of 1 dir changes, data lost", {{"/a", "old"}, {"/b", ""}}},
};

// Each crash state by its kind (the label up to the crashed op), with the
// files it holds.
std::map<std::string, Tree> ByKind(const std::vector<SimDisk::State>& states) {
  std::map<std::string, Tree> out;
  for (const SimDisk::State& s : states) {
    // A label such as "kill; crash at op 3: sync /a" is cut to "kill". Two states with the same
    // kind would leave one entry, that of the later. Files are read through a disk made from the
    // state, so the state itself is left as it was.
    out[s.label.substr(0, s.label.find(';'))] = SimDisk(s).Files();
  }
  return out;
}

TEST(SimDiskTest, CreateWriteAppendRead) {
  SimDisk d;
  d.MakeDirs("/bbs");
  int fd = d.Open("/bbs/a", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  // The explicit length 5 is needed: built from the literal alone, the string would end at the
  // zero byte after "he".
  EXPECT_EQ(Put(d, fd, std::string("he\0l\r", 5)), 5);
  EXPECT_EQ(Put(d, fd, "lo"), 2);
  EXPECT_EQ(d.Close(fd), 0);

  int app = d.Open("/bbs/a", O_RDWR | O_APPEND, 0);
  int rw = d.Open("/bbs/a", O_RDWR, 0);
  char buf[8];
  // Moves the offset of app to 2. The append that follows writes at byte 7 and leaves the offset
  // at the new end, 13, which is why ReadRest then finds nothing.
  EXPECT_EQ(d.Read(app, buf, 2), 2);
  EXPECT_EQ(Put(d, app, " world"), 6);  // at the end, whatever the offset
  EXPECT_EQ(ReadRest(d, app), "");
  EXPECT_EQ(d.PRead(app, buf, 5, 8), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(d.PRead(app, buf, 8, 13), 0);
  // The two descriptors have offsets of their own: rw still stands at 0 and reads all 13 bytes,
  // those appended through app included.
  EXPECT_EQ(ReadRest(d, rw), std::string("he\0l\rlo world", 13));
  EXPECT_EQ(d.PRead(rw, buf, 2, 0), 2);  // does not move the offset
  EXPECT_EQ(ReadRest(d, rw), "");

  FileStat st;
  ASSERT_EQ(d.Stat(rw, st), 0);
  EXPECT_TRUE(st.regular);
  EXPECT_FALSE(st.directory);
  EXPECT_EQ(st.size, 13u);
  // The mode is the one given to Open, with no umask taken off.
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.id.dev, 1u);
  ASSERT_EQ(d.LStat("/bbs", st), 0);
  EXPECT_TRUE(st.directory);
  // Files() lists directories too, with a slash at the end of the name and an empty value, so an
  // expected Tree has to name them.
  EXPECT_EQ(d.Files(), (Tree{{"/bbs/", ""},
                             {"/bbs/a", std::string("he\0l\rlo world", 13)}}));
}

TEST(SimDiskTest, WriteAtTheOffsetAndTruncate) {
  SimDisk d;
  d.WriteFile("/a", "hello");
  int fd = d.Open("/a", O_RDWR, 0);
  char buf[2];
  EXPECT_EQ(d.Read(fd, buf, 2), 2);
  // The read left the offset at 2, so "XY" replaces bytes 2 and 3 and the offset goes to 4.
  EXPECT_EQ(Put(d, fd, "XY"), 2);
  EXPECT_EQ(d.ReadFile("/a"), "heXYo");
  EXPECT_EQ(d.Truncate(fd, 7), 0);  // grows with zero bytes
  EXPECT_EQ(d.ReadFile("/a"), std::string("heXYo\0\0", 7));
  // Shortening the file does not move the offset, which stays at 4. The "!" therefore lands at
  // byte 4, bytes 1 to 3 are filled with zeros, and the file is 5 bytes long.
  EXPECT_EQ(d.Truncate(fd, 1), 0);
  EXPECT_EQ(Put(d, fd, "!"), 1);  // past the end: a gap of zero bytes
  EXPECT_EQ(d.ReadFile("/a"), std::string("h\0\0\0!", 5));
  EXPECT_GE(d.Open("/a", O_WRONLY | O_TRUNC, 0), 0);
  EXPECT_EQ(d.ReadFile("/a"), "");
}

TEST(SimDiskTest, PathsAbsoluteAndRelative) {
  SimDisk d;
  // Makes the missing parent directories as well, unlike Open, which fails with ENOENT when a
  // parent is missing.
  d.WriteFile("/bbs/spool/x", "1");
  d.SetCwd("/bbs");
  // The fourth path climbs above the root, whose parent is the root itself, so "/../../bbs" is
  // "/bbs".
  for (const char* path : {"spool/x", "./spool//x", "../bbs/spool/x",
                           "/../../bbs/spool/./x", "spool/../spool/x"}) {
    SCOPED_TRACE(path);
    FileStat st;
    EXPECT_EQ(d.LStat(path, st), 0);
    EXPECT_EQ(st.size, 1u);
  }
  int fd = d.Open("y", kNew, 0644);
  EXPECT_EQ(d.Close(fd), 0);
  std::vector<std::string> names;
  EXPECT_EQ(d.List(".", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"spool", "y"}));
  EXPECT_GE(d.Open("..", kDir, 0), 0);
  EXPECT_EQ(d.ReadFile("/bbs/y"), "");
  // The log holds the resolved absolute path, not the "y" that was passed. The read-only open of
  // ".." came later but is not logged, so the create is still the last entry.
  EXPECT_EQ(d.log().back(), "open /bbs/y O_WRONLY|O_CREAT|O_TRUNC");
}

TEST(SimDiskTest, RenameReplacesAndNoReplaceRefuses) {
  SimDisk d;
  d.WriteFile("/a", "old");
  d.WriteFile("/b", "new");
  FileStat b;
  ASSERT_EQ(d.LStat("/b", b), 0);
  // Opened before the rename, so this descriptor stays with the replaced file and not with the
  // name, which leads to the other file afterwards.
  int old = d.Open("/a", O_RDONLY, 0);
  EXPECT_EQ(d.Rename("/b", "/a"), 0);
  EXPECT_EQ(d.Files(), (Tree{{"/a", "new"}}));
  FileStat a;
  ASSERT_EQ(d.LStat("/a", a), 0);
  // The id belongs to the file and moves with it to the new name.
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(ReadRest(d, old), "old");  // the replaced file lives on while open
  EXPECT_EQ(d.Rename("/a", "/a"), 0);
  // Paths are compared once resolved: "//a" is "/a", and a rename of a file onto itself succeeds
  // and changes nothing.
  EXPECT_EQ(d.Rename("/a", "//a"), 0);

  d.WriteFile("/c", "c");
  EXPECT_EQ(d.RenameNoReplace("/a", "/c"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(d.RenameNoReplace("/a", "/d"), 0);
  EXPECT_EQ(d.Files(), (Tree{{"/c", "c"}, {"/d", "new"}}));
}

// A second name of a file: never over another file, and a change of its
// directory that a power cut may take away.
TEST(SimDiskTest, LinkGivesASecondName) {
  SimDisk d;
  d.MakeDirs("/d");
  d.WriteFile("/d/a", "x");
  EXPECT_EQ(d.Link("/d/a", "/d/b"), 0);
  FileStat a, b;
  ASSERT_EQ(d.LStat("/d/a", a), 0);
  ASSERT_EQ(d.LStat("/d/b", b), 0);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.links, 2u);
  // So the programs' safe open refuses either name.
  {
    // UseDisk sets the disk that the dos functions work on and hands back the one before. That one
    // must be put back before d goes out of scope, or later code would use a destroyed disk.
    dos::Disk* was = dos::UseDisk(&d);
    EXPECT_EQ(dos::OpenSafe("/d/b", O_RDONLY), -1);
    EXPECT_EQ(errno, dos::kLinked);
    dos::UseDisk(was);
  }
  // Link refuses a taken name even where it already leads to the same file, while Rename onto the
  // same name succeeds.
  for (const char* to : {"/d/a", "/d/b"}) {
    EXPECT_EQ(d.Link("/d/a", to), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(d.Link("/d/no", "/d/c"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(d.Link("/d", "/e"), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(d.Unlink("/d/a"), 0);
  EXPECT_EQ(d.ReadFile("/d/b"), "x");
  ASSERT_EQ(d.LStat("/d/b", b), 0);
  EXPECT_EQ(b.links, 1u);
  // The first entry is the first link, since MakeDirs and WriteFile leave nothing in the log.
  EXPECT_EQ(d.log()[0], "link /d/a -> /d/b");

  SimDisk n;
  n.SetNoLinks();
  n.WriteFile("/a", "x");
  EXPECT_EQ(n.Link("/a", "/b"), -1);
  EXPECT_EQ(errno, EPERM);

  SimDisk p;
  p.WriteFile("/a", "x");
  // The link is op 0 and is done; the crash takes the place of the unlink, op 1, so "/a" is there
  // in every state. The contents were durable from the start, and what a power cut can take away
  // is the new name.
  p.CrashAt(1);
  p.Link("/a", "/b");
  p.Unlink("/a");
  EXPECT_EQ(ByKind(p.CrashStates()),
            (std::map<std::string, Tree>{
                {"kill", {{"/a", "x"}, {"/b", "x"}}},
                {"power cut, 0 of 1 dir changes, data lost", {{"/a", "x"}}},
                {"power cut, 1 of 1 dir changes, data lost",
                 {{"/a", "x"}, {"/b", "x"}}}}));
}

// Each disk is a run of its own: its process exists, those of the others
// do not, unless set alive. A pause takes no time, and others may act in
// it, or after each op.
TEST(SimDiskTest, ProcessesPausesAndWhatOthersDo) {
  SimDisk a, b;
  EXPECT_NE(a.pid(), b.pid());
  EXPECT_EQ(a.ProcessId(), a.pid());
  EXPECT_TRUE(a.ProcessExists(a.pid()));
  EXPECT_FALSE(a.ProcessExists(b.pid()));
  a.SetAlive(b.pid());
  EXPECT_TRUE(a.ProcessExists(b.pid()));

  a.WriteFile("/lock", "");
  int pauses = 0;
  // Stands for another process that gives up its lock while this one waits: the first pause
  // changes nothing, the second removes the file.
  a.AtEachPause([&] {
    if (++pauses == 2) a.Remove("/lock");
  });
  a.Pause(std::chrono::milliseconds(100));
  a.Pause(std::chrono::milliseconds(100));
  EXPECT_EQ(a.paused(), std::chrono::milliseconds(200));
  EXPECT_FALSE(a.ReadFile("/lock"));
  EXPECT_EQ(a.ops(), 0);

  std::vector<std::string> seen;
  // The callback gets the same text as the log, once for each counted op. The close is not counted
  // and so is not reported.
  a.AfterEachOp([&](const std::string& op) { seen.push_back(op); });
  int fd = a.Open("/f", kNew, 0644);
  Put(a, fd, "x");
  a.Close(fd);
  EXPECT_EQ(seen, (std::vector<std::string>{"open /f O_WRONLY|O_CREAT|O_TRUNC",
                                            "write /f 1 bytes"}));
}

TEST(SimDiskTest, UnlinkedFileLivesOnWhileOpen) {
  SimDisk d;
  d.WriteFile("/a", "one");
  FileStat before;
  ASSERT_EQ(d.LStat("/a", before), 0);
  int fd = d.Open("/a", O_RDWR | O_APPEND, 0);
  EXPECT_EQ(d.Unlink("/a"), 0);
  // The write goes through the descriptor and needs no name: 3 bytes appended to the 3 there give
  // the 6 read back below.
  EXPECT_EQ(Put(d, fd, "two"), 3);
  char buf[8];
  EXPECT_EQ(d.PRead(fd, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "onetwo");
  EXPECT_EQ(d.Files(), Tree());
  FileStat st;
  EXPECT_EQ(d.LStat("/a", st), -1);
  EXPECT_EQ(errno, ENOENT);
  // A new file of the same name is another file.
  EXPECT_GE(d.Open("/a", kNew, 0644), 0);
  ASSERT_EQ(d.LStat("/a", st), 0);
  EXPECT_NE(st.id, before.id);
  // Inode number and birth time both rise for the later file, so code that compares ids cannot
  // take the new "/a" for the old one.
  EXPECT_GT(st.id.ino, before.id.ino);
  EXPECT_GT(st.id.birth_sec, before.id.birth_sec);
}

TEST(SimDiskTest, FailuresSetErrno) {
  const struct {
    const char* what;
    // The 64-bit result takes in both the calls that return an int and those that return a byte
    // count, so one table serves them all.
    std::function<std::int64_t(SimDisk&)> call;
    int err;
  } cases[] = {
      {"open missing", [](SimDisk& d) { return d.Open("/no", O_RDONLY, 0); },
       ENOENT},
      {"create, parent missing",
       [](SimDisk& d) { return d.Open("/no/a", kNew, 0644); }, ENOENT},
      {"create, parent a file",
       [](SimDisk& d) { return d.Open("/f/a", kNew, 0644); }, ENOTDIR},
      {"exclusive create",
       [](SimDisk& d) { return d.Open("/f", kNew | O_EXCL, 0644); }, EEXIST},
      {"dir for writing", [](SimDisk& d) { return d.Open("/d", O_RDWR, 0); },
       EISDIR},
      {"file as dir", [](SimDisk& d) { return d.Open("/f", kDir, 0); },
       ENOTDIR},
      {"read a dir",
       [](SimDisk& d) {
         char c;
         // The inner open has to succeed for the case to mean anything: with a bad descriptor the
         // read would fail with EBADF and not with EISDIR.
         return d.Read(d.Open("/d", kDir, 0), &c, 1);
       },
       EISDIR},
      {"write read-only",
       [](SimDisk& d) { return Put(d, d.Open("/f", 0, 0), "x"); }, EBADF},
      {"write a dir",
       [](SimDisk& d) { return Put(d, d.Open("/d", kDir, 0), "x"); }, EBADF},
      {"truncate read-only",
       [](SimDisk& d) { return d.Truncate(d.Open("/f", 0, 0), 0); }, EINVAL},
      {"read unknown fd",
       [](SimDisk& d) {
         char c;
         return d.Read(99, &c, 1);
       },
       EBADF},
      {"close unknown fd", [](SimDisk& d) { return d.Close(99); }, EBADF},
      {"sync unknown fd", [](SimDisk& d) { return d.Sync(99); }, EBADF},
      {"stat unknown fd",
       [](SimDisk& d) {
         FileStat st;
         return d.Stat(99, st);
       },
       EBADF},
      {"unlink a dir", [](SimDisk& d) { return d.Unlink("/d"); }, EISDIR},
      {"unlink missing", [](SimDisk& d) { return d.Unlink("/no"); }, ENOENT},
      {"rename missing", [](SimDisk& d) { return d.Rename("/no", "/x"); },
       ENOENT},
      {"rename dir over file", [](SimDisk& d) { return d.Rename("/d", "/f"); },
       ENOTDIR},
      {"rename file over dir", [](SimDisk& d) { return d.Rename("/f", "/d"); },
       EISDIR},
      {"rename dir into itself",
       [](SimDisk& d) { return d.Rename("/d", "/d/e"); }, EINVAL},
      {"no-replace onto a file",
       [](SimDisk& d) { return d.RenameNoReplace("/g", "/f"); }, EEXIST},
      {"list a file",
       [](SimDisk& d) {
         std::vector<std::string> names;
         return d.List("/f", names);
       },
       ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh disk for each case, so that descriptors and files of one case cannot change the
    // outcome of the next.
    SimDisk d;
    d.MakeDirs("/d");
    d.WriteFile("/f", "f");
    d.WriteFile("/g", "g");
    // Cleared first, so that a value left by an earlier case cannot pass for the one expected
    // here.
    errno = 0;
    EXPECT_EQ(c.call(d), -1);
    EXPECT_EQ(errno, c.err);
    // A call that fails must also leave the tree as it was, with no half-made file and no name
    // lost.
    EXPECT_EQ(d.Files(), (Tree{{"/d/", ""}, {"/f", "f"}, {"/g", "g"}}));
  }
}

TEST(SimDiskTest, CountsAndLogsTheMutatingOps) {
  SimDisk d;
  d.WriteFile("/a", "x");
  int r = d.Open("/a", O_RDONLY, 0);
  char buf[4];
  FileStat st;
  std::vector<std::string> names;
  // From here to the close nothing changes the disk, so none of these calls may move the op count.
  // Otherwise an added read would shift the op at which a crash comes.
  d.Read(r, buf, 1);
  d.PRead(r, buf, 1, 0);
  d.Stat(r, st);
  d.LStat("/a", st);
  d.List("/", names);
  d.AwaitWriters(r, std::chrono::milliseconds(0));
  d.Close(r);
  EXPECT_EQ(d.ops(), 0);

  int fd = d.Open("/b", O_WRONLY | O_CREAT, 0644);
  Put(d, fd, "hey");
  d.Sync(fd);
  d.Chmod(fd, 0600);
  d.Truncate(fd, 1);
  d.Open("/b", O_WRONLY | O_CREAT, 0644);  // changes nothing, still counted
  d.Rename("/b", "/c");
  // Ops that fail are counted and logged too, with the name of the error after a colon, as this
  // one and the unlink of a missing file show.
  d.RenameNoReplace("/c", "/a");
  d.Unlink("/no");
  SyncPath(d, "/", kDir);
  EXPECT_EQ(d.ops(), 10);
  EXPECT_EQ(d.log(), (std::vector<std::string>{
                         "open /b O_WRONLY|O_CREAT",
                         "write /b 3 bytes",
                         "sync /b",
                         "chmod /b 600",
                         "truncate /b 1",
                         "open /b O_WRONLY|O_CREAT",
                         "rename /b -> /c",
                         "rename-noreplace /c -> /a: EEXIST",
                         "unlink /no: ENOENT",
                         "sync /",
                     }));
  ASSERT_EQ(d.LStat("/c", st), 0);
  // The mode was set through a descriptor while the file was "/b" and stays with it through the
  // rename to "/c".
  EXPECT_EQ(st.mode, 0600u);
}

// Every change of a file's data takes the clock's time, a rename does
// not; the clock stands still unless set, and a state carries it, and the
// refusal of leases, to the disks made from it.
TEST(SimDiskTest, ModificationTimesClockAndLeases) {
  SimDisk d;
  const std::int64_t t0 = d.Now();
  // Gives -1 for a path that cannot be looked up, so a missing file shows as a wrong time and not
  // as a stale one.
  auto mtime = [&d](const std::string& path) {
    FileStat st;
    return d.LStat(path, st) == 0 ? st.mtime_ns : -1;
  };
  d.WriteFile("/a", "a");
  EXPECT_EQ(mtime("/a"), t0);
  d.SetModified("/a", t0 - 7);
  EXPECT_EQ(mtime("/a"), t0 - 7);
  d.SetClock(t0 + 10);
  EXPECT_EQ(d.Rename("/a", "/b"), 0);
  EXPECT_EQ(mtime("/b"), t0 - 7);
  int fd = d.Open("/b", O_WRONLY | O_APPEND, 0);
  // A write of no bytes succeeds but changes no data, so the modification time stays at t0 - 7
  // although the clock has moved on.
  EXPECT_EQ(Put(d, fd, ""), 0);
  EXPECT_EQ(mtime("/b"), t0 - 7);
  EXPECT_EQ(Put(d, fd, "b"), 1);
  EXPECT_EQ(mtime("/b"), t0 + 10);
  d.SetClock(t0 + 20);
  EXPECT_EQ(d.Truncate(fd, 0), 0);
  EXPECT_EQ(mtime("/b"), t0 + 20);
  d.Close(fd);

  int r = d.Open("/b", O_RDONLY, 0);
  EXPECT_EQ(d.AwaitWriters(r, std::chrono::milliseconds(0)), 0);
  d.RefuseLeases();
  EXPECT_EQ(d.AwaitWriters(r, std::chrono::milliseconds(0)), -1);
  EXPECT_EQ(errno, EACCES);
  SimDisk copy(d.state());
  EXPECT_EQ(copy.Now(), t0 + 20);
  int c = copy.Open("/b", O_RDONLY, 0);
  EXPECT_EQ(copy.AwaitWriters(c, std::chrono::milliseconds(0)), -1);
}

// A writer holds a file open: an open of the disk for writing, or one
// outside the runs that lives through a crash and appends to the file
// wherever it stands, lost once no name leads to it.
TEST(SimDiskTest, WritersThatHoldAFileOpen) {
  constexpr std::chrono::milliseconds kNoWait(0);
  SimDisk d;
  d.WriteFile("/a", "a");
  int r = d.Open("/a", O_RDONLY, 0);
  int w = d.Open("/a", O_WRONLY | O_APPEND, 0);
  // The reader r does not count as a writer, but w does. EAGAIN means that a writer is still
  // there, EACCES that the lease is refused.
  errno = 0;
  EXPECT_EQ(d.AwaitWriters(r, kNoWait), -1);
  EXPECT_EQ(errno, EAGAIN);
  d.Close(w);
  EXPECT_EQ(d.AwaitWriters(r, kNoWait), 0);

  // Unlike a descriptor, the handle stays valid on disks made from this one's state: it is let go
  // on the copy below and still used on d after that.
  std::uint64_t writer = d.HoldOpen("/a");
  EXPECT_EQ(d.AwaitWriters(r, kNoWait), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(d.Rename("/a", "/b"), 0);
  d.AppendHeld(writer, "b");
  EXPECT_EQ(d.ReadFile("/b"), "ab");
  SimDisk copy(d.state());
  int c = copy.Open("/b", O_RDONLY, 0);
  EXPECT_EQ(copy.AwaitWriters(c, kNoWait), -1);
  EXPECT_EQ(errno, EAGAIN);
  copy.LetGo(writer);
  EXPECT_EQ(copy.AwaitWriters(c, kNoWait), 0);

  d.RefuseLeases();
  EXPECT_EQ(d.AwaitWriters(r, kNoWait), -1);
  // The writer was let go on the copy only, so d has both a holder and refused leases, and the
  // refusal is what is reported.
  EXPECT_EQ(errno, EACCES);
  // With r closed before the unlink, no descriptor and no name lead to the file any more, and the
  // bytes appended next must not bring it back.
  d.Close(r);
  EXPECT_EQ(d.Unlink("/b"), 0);
  d.AppendHeld(writer, "c");
  SimDisk after(d.state());
  EXPECT_EQ(after.Files(), (std::map<std::string, std::string>{}));
  after.AppendHeld(writer, "d");  // still held, into no file
}

TEST(SimDiskTest, CrashComesInsteadOfTheOpAndThenAllFails) {
  SimDisk d;
  d.WriteFile("/f", "f");
  // Op 0, the create, goes through; the write is op 1 and is replaced by the crash.
  d.CrashAt(1);
  int fd = d.Open("/a", kNew, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Put(d, fd, "x"), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(d.crashed());
  // ReadFile still works after the crash, as a look at the disk from outside the run. The calls of
  // the run itself all fail below.
  EXPECT_EQ(d.ReadFile("/a"), "");  // the write was not done

  char c;
  FileStat st;
  std::vector<std::string> names;
  const std::vector<std::function<std::int64_t()>> calls = {
      [&] { return d.Open("/f", O_RDONLY, 0); },
      [&] { return d.Open("/b", kNew, 0644); },
      [&] { return d.Read(fd, &c, 1); },
      [&] { return d.PRead(fd, &c, 1, 0); },
      [&] { return Put(d, fd, "x"); },
      [&] { return d.Truncate(fd, 0); },
      [&] { return d.Sync(fd); },
      [&] { return d.Chmod(fd, 0600); },
      [&] { return d.Stat(fd, st); },
      [&] { return d.LStat("/f", st); },
      [&] { return d.Rename("/f", "/g"); },
      [&] { return d.RenameNoReplace("/f", "/g"); },
      [&] { return d.Unlink("/f"); },
      [&] { return d.List("/", names); },
      [&] { return d.AwaitWriters(fd, std::chrono::milliseconds(0)); },
      [&] { return d.Link("/f", "/g"); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    errno = 0;
    EXPECT_EQ(calls[i](), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(d.Close(fd), 0);
  // Before a crash, closing an unknown descriptor gives EBADF; afterwards Close returns 0 whatever
  // it is given.
  EXPECT_EQ(d.Close(99), 0);
  // Neither the op that the crash replaced nor the calls after it are counted or logged.
  EXPECT_EQ(d.ops(), 1);
  EXPECT_EQ(d.log(),
            (std::vector<std::string>{"open /a O_WRONLY|O_CREAT|O_TRUNC"}));
}

TEST(SimDiskTest, NoCrashPastTheLastOp) {
  SimDisk d;
  // The create and the write are ops 0 and 1, so op 2 is never reached and there are no crash
  // states to give.
  d.CrashAt(2);
  int fd = d.Open("/a", kNew, 0644);
  EXPECT_EQ(Put(d, fd, "x"), 1);
  EXPECT_FALSE(d.crashed());
  EXPECT_TRUE(d.CrashStates().empty());
}

TEST(SimDiskTest, PowerCutLosesOrKeepsUnsyncedData) {
  SimDisk d;
  int fd = RewriteA(d);
  // RewriteA took ops 0 and 1 and the create of "/b" is op 2, so the crash replaces the sync. The
  // truncation in RewriteA is as little durable as its write: losing the data brings back "old"
  // and not an empty file.
  d.CrashAt(3);
  d.Open("/b", kNew, 0644);
  EXPECT_EQ(d.Sync(fd), -1);
  std::vector<SimDisk::State> states = d.CrashStates();
  EXPECT_EQ(ByKind(states), kRewrittenThenB);
  EXPECT_EQ(states[0].label, "kill; crash at op 3: sync /a");
}

TEST(SimDiskTest, SyncedDataSurvives) {
  SimDisk d;
  int fd = RewriteA(d);
  d.CrashAt(3);
  d.Sync(fd);
  // The crash point, op 3. With the data synced and no directory change waiting, a power cut has
  // nothing to take away and the kill is the one state left.
  d.Unlink("/a");
  EXPECT_EQ(ByKind(d.CrashStates()),
            (std::map<std::string, Tree>{{"kill", {{"/a", "new"}}}}));
}

TEST(SimDiskTest, CreateStandsOnlyOnceItsDirIsSynced) {
  for (bool dir_synced : {false, true}) {
    SCOPED_TRACE(dir_synced);
    SimDisk d;
    d.MakeDirs("/d");
    // The create, write, file sync and directory sync are ops 0 to 3. At 3 the crash replaces the
    // directory sync; at 4 it replaces the unlink, after that sync is done.
    d.CrashAt(dir_synced ? 4 : 3);
    int fd = d.Open("/d/n", kNew | O_EXCL, 0644);
    Put(d, fd, "x");
    d.Sync(fd);
    SyncPath(d, "/d", kDir);
    d.Unlink("/d/n");
    ASSERT_TRUE(d.crashed());
    const Tree made = {{"/d/", ""}, {"/d/n", "x"}};
    std::map<std::string, Tree> expected = {{"kill", made}};
    if (!dir_synced) {
      // Syncing the file made its bytes durable but not its name: without the directory change the
      // whole file is gone, and with it the contents are complete.
      expected["power cut, 0 of 1 dir changes, data lost"] = {{"/d/", ""}};
      expected["power cut, 1 of 1 dir changes, data lost"] = made;
    }
    EXPECT_EQ(ByKind(d.CrashStates()), expected);
  }
}

TEST(SimDiskTest, RenameIsOneChange) {
  SimDisk d;
  d.WriteFile("/d/a", "old");
  // The crash replaces the directory sync, leaving two changes waiting: the create of "/d/t" and
  // the rename. They are kept in order, as none, the first, or both, and "/d/a" holds either the
  // old or the new contents throughout.
  d.CrashAt(4);
  int fd = d.Open("/d/t", kNew, 0644);
  Put(d, fd, "new");
  d.Sync(fd);
  d.Rename("/d/t", "/d/a");
  SyncPath(d, "/d", kDir);
  EXPECT_EQ(ByKind(d.CrashStates()),
            (std::map<std::string, Tree>{
                {"kill", {{"/d/", ""}, {"/d/a", "new"}}},
                {"power cut, 0 of 2 dir changes, data lost",
                 {{"/d/", ""}, {"/d/a", "old"}}},
                {"power cut, 1 of 2 dir changes, data lost",
                 {{"/d/", ""}, {"/d/a", "old"}, {"/d/t", "new"}}},
                {"power cut, 2 of 2 dir changes, data lost",
                 {{"/d/", ""}, {"/d/a", "new"}}},
            }));
}

TEST(SimDiskTest, DirSyncKeepsOtherDirsChangesLogged) {
  SimDisk d;
  d.MakeDirs("/x");
  d.MakeDirs("/y");
  d.CrashAt(3);
  d.Open("/y/g", kNew, 0644);
  d.Open("/x/f", kNew, 0644);
  // Makes the create in "/x" durable although the one in "/y", done earlier, still waits. So "0 of
  // 1" lacks "/y/g" but has "/x/f".
  SyncPath(d, "/x", kDir);
  d.Unlink("/x/f");
  const Tree all = {{"/x/", ""}, {"/x/f", ""}, {"/y/", ""}, {"/y/g", ""}};
  EXPECT_EQ(ByKind(d.CrashStates()),
            (std::map<std::string, Tree>{
                {"kill", all},
                {"power cut, 0 of 1 dir changes, data lost",
                 {{"/x/", ""}, {"/x/f", ""}, {"/y/", ""}}},
                {"power cut, 1 of 1 dir changes, data lost", all},
            }));
}

TEST(SimDiskTest, WriteCutStates) {
  const struct {
    std::string bytes;
    std::vector<std::string> cut;
  } cases[] = {
      {"0", {}},
      {"01", {"0"}},
      {"012", {"0", "01"}},
      {"0123", {"0", "01", "012"}},
      {"012345", {"0", "012", "01234"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    SimDisk d;
    d.WriteFile("/a", "ab");
    int fd = d.Open("/a", O_WRONLY | O_APPEND, 0);
    // The open neither creates nor truncates and so is not an op, which makes the write op 0.
    d.CrashAt(0);
    EXPECT_EQ(Put(d, fd, c.bytes), -1);
    std::map<std::string, Tree> expected = {{"kill", {{"/a", "ab"}}}};
    // A killed write may have stopped after its first byte, halfway, or one byte before its end: 6
    // bytes give 1, 3 and 5. Lengths that fall together are listed once, and a single byte cannot
    // be cut.
    for (const std::string& done : c.cut) {
      expected["kill, write cut to " + std::to_string(done.size()) + " of " +
               std::to_string(c.bytes.size()) + " bytes"] = {
          {"/a", "ab" + done}};
    }
    EXPECT_EQ(ByKind(d.CrashStates()), expected);
  }
}

TEST(SimDiskTest, RunsOnFromACrashState) {
  SimDisk d;
  RewriteA(d);
  d.CrashAt(2);
  d.Unlink("/a");
  std::vector<SimDisk::State> states = d.CrashStates();
  // Asserted, not just expected, because both states are indexed below.
  ASSERT_EQ(states.size(), 2u);

  // The kill state still holds what is not durable: a power cut in the run
  // that goes on from it may lose it yet.
  SimDisk after(states[0]);
  EXPECT_EQ(after.ops(), 0);
  EXPECT_FALSE(after.crashed());
  EXPECT_EQ(after.Files(), (Tree{{"/a", "new"}}));
  // Ops count from 0 again on the new disk: the create is op 0 and the write op 1. The write is of
  // one byte, which cannot be cut, so the outcomes are those of kRewrittenThenB.
  after.CrashAt(1);
  int b = after.Open("b", kNew, 0644);  // relative to "/"
  EXPECT_EQ(Put(after, b, "b"), -1);
  EXPECT_EQ(ByKind(after.CrashStates()), kRewrittenThenB);

  // A power cut's state is durable throughout.
  SimDisk cut(states[1]);
  EXPECT_EQ(cut.Files(), (Tree{{"/a", "old"}}));
  // "old" is durable here, so losing this unlink brings the file back with its contents. The
  // unlink of "/x" below is there just to be the op that the crash replaces.
  EXPECT_EQ(cut.Unlink("/a"), 0);
  cut.CrashAt(1);
  cut.Unlink("/x");
  EXPECT_EQ(ByKind(cut.CrashStates()),
            (std::map<std::string, Tree>{
                {"kill", {}},
                {"power cut, 0 of 1 dir changes, data lost", {{"/a", "old"}}},
                {"power cut, 1 of 1 dir changes, data lost", {}},
            }));
}

TEST(SimDiskTest, DisksFromOneStateChangeOnlyTheirOwnFiles) {
  SimDisk d;
  d.WriteFile("/a", "old");
  d.WriteFile("/d/b", "bee");
  const SimDisk::State s = d.state();
  SimDisk one(s), two(s);
  int a = one.Open("/a", O_WRONLY | O_APPEND, 0);
  Put(one, a, "er");
  // The sync changes what is durable on this disk alone; the shared state and the disks made from
  // it must still have "old".
  one.Sync(a);
  Put(one, a, "!");
  one.Open("/d/b", O_WRONLY | O_TRUNC, 0);
  one.Unlink("/a");
  int b = two.Open("/d/b", O_RDWR, 0);
  Put(two, b, "B");
  // "B" over the first byte makes "Bee", and the cut to 2 bytes leaves "Be".
  two.Truncate(b, 2);
  EXPECT_EQ(one.Files(), (Tree{{"/d/", ""}, {"/d/b", ""}}));
  EXPECT_EQ(two.Files(), (Tree{{"/a", "old"}, {"/d/", ""}, {"/d/b", "Be"}}));
  EXPECT_EQ(d.Files(), (Tree{{"/a", "old"}, {"/d/", ""}, {"/d/b", "bee"}}));
  EXPECT_EQ(SimDisk(s).Files(), d.Files());
  EXPECT_TRUE(SimDisk(s).state().SameAs(s));
  EXPECT_FALSE(two.state().SameAs(s));
}

TEST(SimDiskTest, CapacityCutsAWriteShort) {
  SimDisk d;
  d.WriteFile("/a", "1234");
  // The limit is for the whole disk: "/a" already takes 4 of the 10 bytes, so 6 of the next 10
  // fit. A write is cut short as long as some room is left and fails with ENOSPC when there is
  // none.
  d.SetCapacity(10);
  int fd = d.Open("/b", kNew, 0644);
  EXPECT_EQ(Put(d, fd, "abcdefghij"), 6);
  EXPECT_EQ(Put(d, fd, "k"), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(d.log().back(), "write /b 1 bytes: ENOSPC");
  int a = d.Open("/a", O_WRONLY, 0);
  EXPECT_EQ(Put(d, a, "xy"), 2);    // over bytes already held: no room taken
  EXPECT_EQ(d.Truncate(fd, 2), 0);  // gives back room
  int app = d.Open("/b", O_WRONLY | O_APPEND, 0);
  // After the truncation 4 and 2 bytes are held, which leaves room for 4 of these 5.
  EXPECT_EQ(Put(d, app, "CDEFG"), 4);
  EXPECT_EQ(d.Files(), (Tree{{"/a", "xy34"}, {"/b", "abCDEF"}}));
}

}  // namespace

// Two files written and not synced: a power cut may keep either one's data
// and lose the other's, and of data appended keep a first part.
TEST(SimDiskTest, PowerCutTreatsFilesApart) {
  SimDisk d;
  d.WriteFile("/a", "a");
  d.WriteFile("/b", "b");
  int a = d.Open("/a", O_WRONLY | O_APPEND, 0);
  int b = d.Open("/b", O_WRONLY | O_APPEND, 0);
  Put(d, a, "1234");
  Put(d, b, "x");
  // The two appends are ops 0 and 1, and the opens are not counted, so the crash replaces the sync
  // and both files are still unsynced.
  d.CrashAt(2);
  d.Sync(a);
  std::map<std::string, Tree> want = {
      {"kill", {{"/a", "a1234"}, {"/b", "bx"}}},
      {"power cut, 0 of 0 dir changes, data lost", {{"/a", "a"}, {"/b", "b"}}},
      {"power cut, 0 of 0 dir changes, data lost but a's",
       {{"/a", "a1234"}, {"/b", "b"}}},
      // the same as b's lost
      {"power cut, 0 of 0 dir changes, data kept but a's",
       {{"/a", "a"}, {"/b", "bx"}}},
      {"power cut, 0 of 0 dir changes, data lost but 1 of the 4 bytes "
       "appended to a",
       {{"/a", "a1"}, {"/b", "b"}}},
      {"power cut, 0 of 0 dir changes, data lost but 2 of the 4 bytes "
       "appended to a",
       {{"/a", "a12"}, {"/b", "b"}}},
      {"power cut, 0 of 0 dir changes, data lost but 3 of the 4 bytes "
       "appended to a",
       {{"/a", "a123"}, {"/b", "b"}}},
  };
  EXPECT_EQ(ByKind(d.CrashStates()), want);
  for (const SimDisk::State& s : d.CrashStates()) {
    // The flag marks the states that treat files differently, the same ones whose label has an
    // exception after " but ".
    EXPECT_EQ(s.apart, s.label.find(" but ") != std::string::npos) << s.label;
  }
  // Without files apart, only all kept or all lost.
  EXPECT_EQ(d.CrashStates(/*apart=*/false).size(), 2u);
}

// A mode or owner changed and not synced goes with the file's data.
TEST(SimDiskTest, PowerCutLosesModesAndOwnersNotSynced) {
  SimDisk d;
  d.WriteFile("/a", "a");
  // Setup like WriteFile: this mode and owner are durable and are what a power cut goes back to.
  d.SetOwner("/a", 0600, 8, 8);
  EXPECT_EQ(d.Modes(), (Tree{{"/a", "0600 8:8"}}));
  int fd = d.Open("/a", O_WRONLY, 0);
  d.Chmod(fd, 0640);
  d.Chown(fd, 0, 12);
  // Chmod and Chown are ops 0 and 1, so the crash replaces the sync that would have made them
  // durable.
  d.CrashAt(2);
  d.Sync(fd);
  std::map<std::string, Tree> modes;
  for (const SimDisk::State& s : d.CrashStates()) {
    // ByKind compares names and contents, which are the same in both states here, so the map is
    // built from Modes() instead.
    modes[s.label.substr(0, s.label.find(';'))] = SimDisk(s).Modes();
  }
  EXPECT_EQ(
      modes,
      (std::map<std::string, Tree>{
          {"kill", {{"/a", "0640 0:12"}}},
          {"power cut, 0 of 0 dir changes, data lost", {{"/a", "0600 8:8"}}},
      }));
}
