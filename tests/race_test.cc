// The mail software and the programs at work at the same time: a writer
// appends whole messages to an input (open, one write, close, as mail
// software does) while the program runs again and again, a third of its
// runs killed at a random moment. After one more run every message must
// stand once, whole and in order, in the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "numbered.h"
#include "station.h"

namespace {

constexpr int kMessages = 3000;

std::string Id(int i) { return Numbered("m", i); }

std::string Message(int i) {
  return "To: T" + std::to_string(i) + "@bbs\r\nFrom: " + Id(i) +
         "@x\r\nSubject: " + Id(i) + "\r\n\r\nbody of " + Id(i) + "\r\n/EX\r\n";
}

std::string Entry(int i) {
  return "SP T" + std::to_string(i) + "@bbs < " + Id(i) + "\r\n" + Id(i) +
         "\r\n\r\nbody of " + Id(i) + "\r\n/EX\r\n";
}

std::string Reply(int i) {
  return "To:  " + Id(i) + "\r\nFrom: ECHO @ MYSTN\r\nSubject: " + Id(i) +
         "\r\n\r\nResponse from the Echo server at MYSTN\r\n\r\n\r\nbody of " +
         Id(i) + "\r\n\r\n[Server: ECHO @ MYSTN]\r\n/EX\r\n";
}

// A process that appends the messages to path one by one, with short
// pauses between them.
pid_t StartWriter(const std::string& path, unsigned seed) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> pause(0, 300 * 1000);
  for (int i = 0; i < kMessages; ++i) {
    std::string m = Message(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 ||
        ::write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
      ::_exit(1);
    }
    ::close(fd);
    struct timespec t = {0, pause(rng)};
    ::nanosleep(&t, nullptr);
  }
  ::_exit(0);
}

struct Figures {
  int runs = 0;
  int killed = 0;
};

// Runs program until the writer is done, then once more.
Figures RunAlongside(const Station& s, Program program, pid_t writer,
                     unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> third(0, 2);
  std::uniform_int_distribution<long> moment(0, 3000);
  Figures f;
  for (;;) {
    int wstatus = 0;
    pid_t done = ::waitpid(writer, &wstatus, WNOHANG);
    if (done == writer) {
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
      break;
    }
    std::optional<std::chrono::microseconds> kill;
    if (third(rng) == 0) kill = std::chrono::microseconds(moment(rng));
    RunResult r = s.Run(program, {}, kill);
    ++f.runs;
    f.killed += r.status == 128 + SIGKILL;
  }
  RunResult last = s.Run(program);
  // rebound finds no queue when the runs before took all of it.
  EXPECT_TRUE(last.status == 0 ||
              (program == Program::kRebound && last.status == 2))
      << last.status << ": " << last.err;
  EXPECT_EQ(last.err, "");
  return f;
}

void Race(Program program, const std::string& input, const std::string& output,
          std::string (*expected)(int)) {
  Station s;
  if (program == Program::kBbspost) {
    s.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x,MAIL.IN\r\n");
  }
  const unsigned seed = 20261220u;
  pid_t writer = StartWriter(s.dir().Path(input), seed);
  Figures f = RunAlongside(s, program, writer, seed);
  std::string want;
  for (int i = 0; i < kMessages; ++i) want += expected(i);
  std::string got = s.dir().Read(output).value_or("");
  std::vector<std::string_view> entries = mail_check::Split(got).whole;
  std::printf("%d messages, %d runs (%d killed), %zu entries written\n",
              kMessages, f.runs, f.killed, entries.size());
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kMessages));
  EXPECT_TRUE(got == want) << "the output is not every message once, in order";
  // Nothing is left beside the input: no work file, record or rest.
  EXPECT_EQ(s.dir().List("bbs"), program == Program::kBbspost
                                     ? std::vector<std::string>{"BBSPOST.DAT"}
                                     : std::vector<std::string>{"ECHO.IN"});
  EXPECT_GT(f.killed, 0);
}

TEST(RaceTest, Bbspost) {
  Race(Program::kBbspost, "bbs/A.OUT", "drive/pktspool/MAIL.IN", Entry);
}

TEST(RaceTest, Rebound) {
  Race(Program::kRebound, "bbs/ECHO.OUT", "bbs/ECHO.IN", Reply);
}

}  // namespace
