/*
 * Builds numbered mail messages and the entry or reply expected from each, and forks a process
 * that appends the messages to a file. The number alone fixes addressee, sender, subject and body,
 * so input and expected output can be made separately and still agree. Both sides take the body
 * from one builder. The child draws cuts and pauses from a generator seeded by the caller.
 */
#include "mail_writer.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string_view>
#include <utility>

#include "echo_reply.h"
#include "numbered.h"

namespace {

std::string Id(int i) { return Numbered("m", i); }

void WriteAll(int fd, std::string_view bytes) {
  // A short write counts as a failure too. The child leaves by _exit, so exit handlers and stdio
  // buffers copied from the test process do not run or flush a second time.
  if (::write(fd, bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size())) {
    ::_exit(1);
  }
}

// Sleeps for up to max, chosen by rng.
void Pause(std::mt19937& rng, std::chrono::microseconds max) {
  long us = std::uniform_int_distribution<long>(0, max.count())(rng);
  // Splits the time because tv_nsec has to stay below one second: 2500000 us becomes 2 s and
  // 500000000 ns.
  struct timespec t = {us / 1000000, (us % 1000000) * 1000};
  ::nanosleep(&t, nullptr);
}

}  // namespace

std::string RaceBody(int i) {
  std::string body = "body of " + Id(i) + "\r\n";
  if (i % 100 == 50) {
    for (int l = 0; l < 320; ++l) body += std::string(1000, 'x') + "\r\n";
  }
  return body;
}

std::string RaceMessage(int i) {
  return "To: T" + std::to_string(i) + "@bbs\r\nFrom: " + Id(i) +
         "@x\r\nSubject: " + Id(i) + "\r\n\r\n" + RaceBody(i) + "/EX\r\n";
}

std::string RaceEntry(int i) {
  return "SP T" + std::to_string(i) + "@bbs < " + Id(i) + "\r\n" + Id(i) +
         "\r\n\r\n" + RaceBody(i) + "/EX\r\n";
}

std::string RaceReply(int i) {
  return Reply(" " + Id(i), Id(i), "\r\n" + RaceBody(i));
}

RaceFiles LayRaceStation(const Station& s, Program program) {
  if (program == Program::kRebound) {
    return {"bbs/ECHO.OUT", "bbs/.echo.out.work", "bbs/ECHO.IN", "bbs/ECHO.BAD",
            RaceReply};
  }
  s.dir().Write("bbs/BBSPOST.DAT", "A.OUT,x,MAIL.IN\r\n");
  return {"bbs/A.OUT", "bbs/.a.out.work", "drive/pktspool/MAIL.IN", "bbs/A.BAD",
          RaceEntry};
}

std::string RefusedMessage(int i) {
  std::string lines;
  for (int l = 0; l < 1024; ++l) lines += "x\r\n";
  // Breaks both limits at once: "postmaster" has 10 characters, and the body has 1024 lines, one
  // over 1023.
  return "To: postmaster@bbs\r\nFrom: " + Id(i) + "@x\r\nSubject: " + Id(i) +
         "\r\n\r\n" + lines + "/EX\r\n";
}

pid_t StartMailWriter(const std::string& path, int n,
                      std::chrono::microseconds max_pause, unsigned seed,
                      bool in_parts, int refuse_every) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::mt19937 rng(seed);
  for (int i = 0; i < n; ++i) {
    // With refuse_every 5 these are messages 4, 9, 14 and so on; 0 refuses none.
    bool refused = refuse_every > 0 && i % refuse_every == refuse_every - 1;
    std::string m = refused ? RefusedMessage(i) : RaceMessage(i);
    // Opened by path for each message, so a file renamed or removed in between is created anew.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) ::_exit(1);
    if (!in_parts) {
      WriteAll(fd, m);
    } else {
      // The first and last parts are never empty. Equal cuts leave the middle one empty, and its
      // write of 0 bytes passes.
      std::uniform_int_distribution<std::size_t> cut(1, m.size() - 1);
      std::size_t a = cut(rng), b = cut(rng);
      if (a > b) std::swap(a, b);
      WriteAll(fd, std::string_view(m).substr(0, a));
      Pause(rng, std::chrono::milliseconds(2));
      WriteAll(fd, std::string_view(m).substr(a, b - a));
      Pause(rng, std::chrono::milliseconds(2));
      WriteAll(fd, std::string_view(m).substr(b));
    }
    ::close(fd);
    Pause(rng, max_pause);
  }
  ::_exit(0);
}
