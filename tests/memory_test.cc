// Memory stays bounded whatever the size of a message set aside: it goes
// from the input to the set-aside file in pieces; whatever the length
// of a line: the reader hands a long one out in pieces; and whatever the
// length of a run of Ctrl-Z bytes: the reader looks over the rest of a
// long one without holding it. Each program runs as a
// child of a test that holds no large buffer itself (a forked child's
// peak counts its parent's pages), and its peak resident memory
// (ru_maxrss) is held to the bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "station.h"

namespace {

// The sanitizer's build pads every allocation, keeps freed memory back and
// maps its shadow of the program's pages: its runs sat at 15.7 to 16.8 MB
// of the normal build's 16 MB bound (whose runs take 4 to 5 MB), so it has
// half as much again.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kBoundKb = 24 * 1024;  // 24 MB
#else
constexpr long kBoundKb = 16 * 1024;  // 16 MB
#endif
constexpr std::size_t kLarge = 64u * 1024 * 1024;  // four times the bound
const std::string kLine = "a line of a large message, set aside whole\r\n";

std::string Small(const std::string& id) {
  return "To: " + id + "@bbs\r\nFrom: " + id + "@x\r\nSubject: " + id +
         "\r\n\r\nHello\r\n/EX\r\n";
}

// Writes head, kLarge bytes of body lines and an end line, then Small
// ones around it, to path a piece at a time; returns the large message's
// size.
std::size_t WriteLarge(const std::string& path, const std::string& head) {
  std::ofstream f(path, std::ios::binary);
  f << Small("a0") << head;
  std::string piece;
  while (piece.size() < 1024 * 1024) piece += kLine;
  std::size_t size = head.size();
  for (; size < kLarge; size += piece.size()) f << piece;
  f << "/EX\r\n" << Small("a1");
  return size + 5;
}

TEST(MemoryTest, LargeMessageSetAsideInBoundedMemory) {
  const struct {
    Program program;
    std::string input, aside, head;
    int status;
  } cases[] = {
      // An addressee the BBS cannot take.
      {Program::kBbspost, "bbs/A.OUT", "bbs/A.BAD",
       "To: postmaster@bbs\r\nFrom: p@x\r\nSubject: big\r\n\r\n", 3},
      // More lines than a reply quotes.
      {Program::kRebound, "bbs/ECHO.OUT", "bbs/ECHO.BAD",
       "From: p@x\r\nSubject: big\r\n\r\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x,MAIL.IN\r\n");
    std::size_t large = WriteLarge(s.dir().Path(c.input), c.head);
    RunResult r = s.Run(c.program);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(s.dir().Exists(c.input));
    std::ifstream aside(s.dir().Path(c.aside), std::ios::binary);
    std::string reason;
    std::getline(aside, reason);
    EXPECT_TRUE(reason.starts_with("X-Set-Aside: ")) << reason;
    std::string head(c.head.size(), '\0');
    aside.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.head);
    aside.seekg(0, std::ios::end);
    EXPECT_EQ(static_cast<std::size_t>(aside.tellg()),
              reason.size() + 1 + large);
    EXPECT_LT(r.max_rss_kb, kBoundKb);
    std::printf("%s: a message of %zu MB set aside, peak memory %.1f MB\n",
                c.input.c_str(), large >> 20,
                static_cast<double>(r.max_rss_kb) / 1024);
  }
}

// A line of this many NUL bytes, a hole in a sparse file, so that the
// test writes nothing of it; and a run of this many Ctrl-Z bytes, which
// no hole holds, so it is written out. The sanitizer's build reads a few
// times slower, so there smaller sizes, still over four times the bound,
// show the same.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kHuge = 300ull << 20;
constexpr std::size_t kRun = 64u << 20;
#else
constexpr std::uint64_t kHuge = 3ull << 30;
constexpr std::size_t kRun = 512u << 20;
#endif

// Writes head, kHuge NUL bytes as a hole, then tail, to path.
void WriteSparse(const std::string& path, const std::string& head,
                 const std::string& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()),
            static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(),
                     static_cast<off_t>(head.size() + kHuge)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// A line of gigabytes, in a body or a header, goes through in bounded
// memory; what it becomes is small: NUL bytes go from an entry, and a
// header line that is not quoted or copied goes whole.
TEST(MemoryTest, HugeLineInBoundedMemory) {
  const std::string head = "To: dl1abc@bbs\r\nFrom: p@x\r\n";
  const struct {
    Program program;
    std::string input, output, bytes_before, bytes_after, written;
  } cases[] = {
      {Program::kBbspost, "bbs/A.OUT", "drive/pktspool/MAIL.IN",
       head + "Subject: big\r\n\r\nbefore\r\n", "\r\nafter\r\n/EX\r\n",
       "SP dl1abc@bbs < p\r\nbig\r\n\r\nbefore\r\n\r\nafter\r\n/EX\r\n"},
      {Program::kBbspost, "bbs/A.OUT", "drive/pktspool/MAIL.IN",
       head + "X-Long: ", "\r\nSubject: big\r\n\r\nbody\r\n/EX\r\n",
       "SP dl1abc@bbs < p\r\nbig\r\n\r\nbody\r\n/EX\r\n"},
      // Replies keep NUL bytes: the huge line is one they leave out.
      {Program::kRebound, "bbs/ECHO.OUT", "bbs/ECHO.IN",
       "From: p@x\r\nSubject: big\r\nTo: ", "\r\n\r\nbody\r\n/EX\r\n",
       "To:  p\r\nFrom: ECHO @ MYSTN\r\nSubject: big\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.bytes_before);
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x,MAIL.IN\r\n");
    WriteSparse(s.dir().Path(c.input), c.bytes_before, c.bytes_after);
    RunResult r = s.Run(c.program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(s.dir().Exists(c.input));
    std::string out = s.dir().Read(c.output).value_or("");
    if (c.program == Program::kBbspost) {
      EXPECT_EQ(out, c.written);
    } else {
      EXPECT_TRUE(out.starts_with(c.written)) << out;
      EXPECT_TRUE(out.find("\r\nbody\r\n") != std::string::npos) << out;
      EXPECT_LT(out.size(), 1000u);
    }
    EXPECT_LT(r.max_rss_kb, kBoundKb);
    std::printf("%s: a line of %llu MB, peak memory %.1f MB\n", c.input.c_str(),
                static_cast<unsigned long long>(kHuge >> 20),
                static_cast<double>(r.max_rss_kb) / 1024);
  }
}

// Writes head, kRun Ctrl-Z bytes, then tail, to path; from a buffer of
// its own, as memory the test takes and frees (kept back under the
// sanitizer) would count in the peak of the runs it forks.
void WriteRun(const std::string& path, const std::string& head,
              const std::string& tail) {
  static const std::string piece(1u << 20, '\x1a');
  std::ofstream f(path, std::ios::binary);
  f << head;
  for (std::size_t n = 0; n < kRun; n += piece.size()) f << piece;
  f << tail;
}

// A run of Ctrl-Z bytes, as the end-of-file mark or as stray bytes in a
// line, makes no difference to what a program writes, and it goes by in
// bounded memory. A CR in front of stray ones and an LF behind them are
// a line end.
TEST(MemoryTest, LongRunOfCtrlZInBoundedMemory) {
  const std::string post =
      "To: dl1abc@bbs\r\nFrom: p@x\r\nSubject: z\r\n\r\nbefore\r";
  const std::string echo = "From: p@x\r\nSubject: z\r\n\r\nbefore\r";
  const std::string after = "\nafter\r\n/EX\r\n";
  const struct {
    Program program;
    std::string input, output, head, tail;
  } cases[] = {
      {Program::kBbspost, "bbs/A.OUT", "drive/pktspool/MAIL.IN",
       post + "\n/EX\r\n", ""},
      {Program::kBbspost, "bbs/A.OUT", "drive/pktspool/MAIL.IN", post, after},
      {Program::kRebound, "bbs/ECHO.OUT", "bbs/ECHO.IN", echo + "\n/EX\r\n",
       ""},
      {Program::kRebound, "bbs/ECHO.OUT", "bbs/ECHO.IN", echo, after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.tail);
    Station without;
    without.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x,MAIL.IN\r\n");
    without.dir().Write(c.input, c.head + c.tail);
    RunResult want = without.Run(c.program);
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_TRUE(without.dir().Read(c.output).has_value());
    Station s;
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x,MAIL.IN\r\n");
    WriteRun(s.dir().Path(c.input), c.head, c.tail);
    RunResult r = s.Run(c.program);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(s.dir().Exists(c.input));
    EXPECT_EQ(s.dir().Read(c.output), without.dir().Read(c.output));
    EXPECT_LT(r.max_rss_kb, kBoundKb);
    std::printf("%s: a run of %zu MB of Ctrl-Z, peak memory %.1f MB\n",
                c.input.c_str(), kRun >> 20,
                static_cast<double>(r.max_rss_kb) / 1024);
  }
}

// The queue report reads lines in pieces too: a line of gigabytes in a
// set-aside file and in a spool file is counted in bounded memory.
TEST(MemoryTest, QueueReportInBoundedMemory) {
  Station s;
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x,MAIL.IN\r\n");
  WriteSparse(s.dir().Path("bbs/A.BAD"),
              "X-Set-Aside: message without Subject: line\r\nTo: a\r\n",
              "\r\n/EX\r\n");
  WriteSparse(s.dir().Path("drive/pktspool/MAIL.IN"), "SP a < b\r\n",
              "\r\n/EX\r\n");
  RunResult r =
      RunProgram(BBSQ_PATH, s.dir().Path("bbs"),
                 {{"DOSDRIVE", s.dir().Path("drive")}, {"MYCALL", "MYSTN"}});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out,
            "A.OUT: 1 message set aside in A.BAD: 1 message without Subject: "
            "line\n"
            "ECHO.OUT: nothing waiting\n"
            "\\pktspool\\MAIL.IN: 1 entry waiting for the BBS\n"
            "ECHO.IN: 0 replies waiting for the mail software\n"
            "total: 0 messages waiting, 1 set aside, 1 entry waiting for the "
            "BBS, 0 replies waiting for the mail software\n");
  EXPECT_EQ(r.err, "");
  EXPECT_LT(r.max_rss_kb, kBoundKb);
  std::printf("bbsq: two lines of %llu MB, peak memory %.1f MB\n",
              static_cast<unsigned long long>(kHuge >> 20),
              static_cast<double>(r.max_rss_kb) / 1024);
}

// The size of a file and n bytes of it from at.
std::pair<std::uint64_t, std::string> Part(const std::string& path,
                                           std::uint64_t at, std::size_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(0, std::ios::end);
  auto size = static_cast<std::uint64_t>(f.tellg());
  std::string bytes(n, '\0');
  f.seekg(static_cast<std::streamoff>(at));
  f.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<std::size_t>(f.gcount()));
  return {size, bytes};
}

// The reply to before, a line of kHuge NUL bytes and after, against the
// reply to the same with a line of 10.
void HugeReply(const std::string& before, const std::string& after) {
  Station small;
  small.dir().Write("bbs/ECHO.OUT", before + std::string(10, '\0') + after);
  ASSERT_EQ(small.Run(Program::kRebound).status, 0);
  const std::string reply = small.dir().Read("bbs/ECHO.IN").value_or("");
  const std::size_t at = reply.find(std::string(10, '\0'));
  ASSERT_NE(at, std::string::npos);

  Station s;
  WriteSparse(s.dir().Path("bbs/ECHO.OUT"), before, after);
  RunResult r = s.Run(Program::kRebound);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(s.dir().Exists("bbs/ECHO.OUT"));
  const std::size_t tail = reply.size() - at - 10;
  auto [size, front] = Part(s.dir().Path("bbs/ECHO.IN"), 0, at + 10);
  EXPECT_EQ(size, reply.size() - 10 + kHuge);
  EXPECT_EQ(front, reply.substr(0, at + 10));
  EXPECT_EQ(
      Part(s.dir().Path("bbs/ECHO.IN"), size - tail - 10, tail + 10).second,
      reply.substr(at));
  EXPECT_LT(r.max_rss_kb, kBoundKb);
  std::printf("a reply of %llu MB, peak memory %.1f MB\n",
              static_cast<unsigned long long>(size >> 20),
              static_cast<double>(r.max_rss_kb) / 1024);
}

// A message of gigabytes makes an entry or a reply of gigabytes, which goes
// out in pieces as it is built: a quoted line of NUL bytes, which replies
// keep. Its reply stands as that of the same message with a short line,
// but for the line's length: with its head in front, and behind the line,
// which is then read again.
TEST(MemoryTest, HugeReplyInBoundedMemory) {
  const struct {
    std::string before, after;
  } cases[] = {
      {"From: p@x\r\nSubject: big\r\n\r\nbefore\r\n", "\r\nafter\r\n/EX\r\n"},
      {"To: ECHO@x\r\n\r\nbefore\r\n",
       "\r\nFrom: p@x\r\nSubject: big\r\nafter\r\n/EX\r\n"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    HugeReply(before, after);
  }
}

}  // namespace
