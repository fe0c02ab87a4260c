// Runs at once where they share more than an input, end to end: the
// set-aside file of inputs of one base name, which one run at a time
// appends to and each cuts back only as far as it wrote; the operator's
// road back for set-aside mail while a run is at work; and a run stopped
// in its turn, which holds the others up only for the bounded wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNoSubject =
    "X-Set-Aside: message without Subject: line\r\n";

// A message from id without "Subject:" line, of about size bytes.
std::string NoSubject(const std::string& id, std::size_t size) {
  std::string m = "To: " + id + "\r\nFrom: x@y\r\n\r\n";
  for (int i = 0; m.size() < size; ++i) {
    m += id + " line " + std::to_string(i) +
         " of a message that the BBS gets no subject for\r\n";
  }
  return m + "/EX\r\n";
}

std::string WithSubject(const std::string& id, std::size_t size) {
  std::string m = NoSubject(id, size);
  std::size_t body = m.find("\r\n\r\n");
  return m.insert(body + 2, "Subject: " + id + "\r\n");
}

// The messages of a mail exchange file, each with its end line.
std::vector<std::string> Messages(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end;
       (end = bytes.find("\n/EX\r\n", at)) != std::string::npos; at = end + 6) {
    out.push_back(bytes.substr(at, end + 6 - at));
  }
  if (at < bytes.size()) out.push_back(bytes.substr(at));
  return out;
}

// A program started and not yet waited for; what it says goes to a file.
class Started {
 public:
  Started(const std::string& program, const std::string& cwd,
          const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env,
          const std::string& said)
      : said_(said) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& [name, value] : env)
      ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }

  pid_t pid() const { return pid_; }

  // Its exit status, and what it said.
  RunResult Wait() {
    RunResult r;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* f = std::fopen(said_.c_str(), "rb");
    for (int c; f && (c = std::fgetc(f)) != EOF;) r.err += static_cast<char>(c);
    if (f) std::fclose(f);
    return r;
  }

 private:
  std::string said_;
  pid_t pid_ = -1;
};

class TurnsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("bbs");
    dir_.MakeDir("drive/pktspool");
  }

  // bbspost, as installed or (wait_ms) with a shorter wait for locks and
  // turns.
  Started Start(int n, std::optional<int> wait_ms = std::nullopt) const {
    std::vector<std::string> args;
    if (wait_ms) args = {"--lock-wait-ms", std::to_string(*wait_ms)};
    return Started(wait_ms ? BBSPOST_RIG_PATH : BBSPOST_PATH, dir_.Path("bbs"),
                   args, {{"DOSDRIVE", dir_.Path("drive")}},
                   dir_.Path("said" + std::to_string(n)));
  }
  RunResult Run(std::optional<int> wait_ms = std::nullopt) const {
    return Start(9, wait_ms).Wait();
  }

  // Waits until the file at rel holds at least n bytes of what.
  void AwaitIn(const std::string& rel, std::string_view what, int n = 1) const {
    for (int i = 0; i < 20000; ++i) {
      std::string bytes = dir_.Read(rel).value_or("");
      int found = 0;
      for (std::size_t at = 0; (at = bytes.find(what, at)) != std::string::npos;
           ++at) {
        ++found;
      }
      if (found >= n) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << rel << " never held " << what;
  }

  // Waits until the process pid has stopped, as /proc tells ("T").
  static void AwaitStopped(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 20000; ++i) {
      std::string bytes;
      std::FILE* f = std::fopen(stat.c_str(), "r");
      for (int c; f && (c = std::fgetc(f)) != EOF;)
        bytes += static_cast<char>(c);
      if (f) std::fclose(f);
      // "4711 (bbspost) T ...": the state follows the name's parenthesis.
      std::size_t name_end = bytes.rfind(')');
      if (name_end != std::string::npos && bytes.substr(name_end, 3) == ") T")
        return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "process " << pid << " never stopped";
  }

  ScratchDir dir_;
};

// Two runs at once, each taking one of two inputs of one base name whose
// messages, each larger than a piece of 256 KiB, are all set aside: each
// message stands whole in A.BAD, those of one input together and in order.
TEST_F(TurnsTest, RunsAtOnceShareASetAsideFileMessageByMessage) {
  dir_.Write("bbs/BBSPOST.DAT",
             "A.OUT,From,mail.in\r\nA.TXT,From,other.in\r\n");
  std::string a, b;
  for (int i = 0; i < 3; ++i) {
    a += NoSubject("a" + std::to_string(i), 400 * 1024);
    b += NoSubject("b" + std::to_string(i), 400 * 1024);
  }
  auto aside = [](const std::string& bytes) {
    std::string out;
    for (const std::string& m : Messages(bytes))
      out += std::string(kNoSubject) + m;
    return out;
  };
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    dir_.Write("bbs/A.OUT", a);
    dir_.Write("bbs/A.TXT", b);
    Started one = Start(1), two = Start(2);
    RunResult r1 = one.Wait(), r2 = two.Wait();
    for (const RunResult& r : {r1, r2}) {
      EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status << r.err;
      for (std::size_t at = 0; at < r.err.size();
           at = r.err.find('\n', at) + 1) {
        EXPECT_NE(r.err.find(" set aside in A.BAD", at), std::string::npos)
            << r.err;
      }
    }
    std::string bad = dir_.Read("bbs/A.BAD").value_or("");
    EXPECT_TRUE(bad == aside(a) + aside(b) || bad == aside(b) + aside(a))
        << Messages(bad).size() << " messages, " << bad.size() << " bytes";
    EXPECT_EQ(dir_.List("bbs"),
              (std::vector<std::string>{"A.BAD", "BBSPOST.DAT"}));
    fs::remove(dir_.Path("bbs/A.BAD"));
  }
}

// A run that set two messages aside and cannot write the entry between
// them (the BBS holds its lock) cuts A.BAD back behind the first only: the
// message that a run of the other input sets aside meanwhile goes behind
// what the first run keeps, and stays.
TEST_F(TurnsTest, CutBackLeavesWhatAnotherRunSetAside) {
  dir_.Write("bbs/BBSPOST.DAT",
             "A.OUT,From,mail.in\r\nA.TXT,From,other.in\r\n");
  const std::string a0 = NoSubject("a0", 100), a1 = WithSubject("a1", 100),
                    a2 = NoSubject("a2", 100), b0 = NoSubject("b0", 100);
  dir_.Write("bbs/A.OUT", a0 + a1 + a2);
  dir_.Write("bbs/A.TXT", b0);
  dir_.Write("drive/pktspool/mail.lck", "");  // the BBS's
  Started x = Start(1, 3000);
  AwaitIn("bbs/A.BAD", "X-Set-Aside:", 2);  // X waits for the lock now
  Started y = Start(2);
  RunResult rx = x.Wait(), ry = y.Wait();
  EXPECT_EQ(rx.status, 3);
  EXPECT_EQ(rx.err,
            "bbspost: A.OUT: message without Subject: line set aside in A.BAD\n"
            "bbspost: A.OUT: spool file \\pktspool\\mail.in locked by the BBS: "
            "mail.lck stayed for 3 s; unconverted mail kept in the file\n");
  EXPECT_EQ(ry.status, 3);
  EXPECT_EQ(
      ry.err,
      "bbspost: A.TXT: message without Subject: line set aside in A.BAD\n");
  EXPECT_EQ(dir_.Read("bbs/A.BAD"),
            std::string(kNoSubject) + a0 + std::string(kNoSubject) + b0);
  EXPECT_EQ(dir_.Read("bbs/A.OUT"), a1 + a2);
  fs::remove(dir_.Path("drive/pktspool/mail.lck"));
  RunResult last = Run();
  EXPECT_EQ(last.status, 3);
  EXPECT_EQ(dir_.Read("bbs/A.BAD"), std::string(kNoSubject) + a0 +
                                        std::string(kNoSubject) + b0 +
                                        std::string(kNoSubject) + a2);
  EXPECT_EQ(dir_.Read("drive/pktspool/mail.in"),
            "SP a1 < x\r\na1\r\n" + a1.substr(a1.find("\r\n\r\n") + 2));
}

// The operator's road back, exactly as the page gives it, while a run
// converts the input and sets every other message aside (it waits for the
// BBS's lock meanwhile): what the run set aside before the move goes back
// with the mended file, what it sets aside after goes into a new A.BAD;
// every message stands once, in the spool file or in A.BAD, once the next
// run has converted the mended file.
TEST_F(TurnsTest, RoadBackWhileARunSetsMailAside) {
  dir_.Write("bbs/BBSPOST.DAT", "A.OUT\r\n");
  constexpr int kMessages = 600;
  {
    std::string mail;
    for (int i = 0; i < kMessages; ++i) {
      std::string id = "m" + std::to_string(i);
      mail += i % 2 ? WithSubject(id, 20000) : NoSubject(id, 20000);
    }
    dir_.Write("bbs/A.OUT", mail);
    dir_.Write("drive/pktspool/mail.lck", "");  // the BBS's
    Started run = Start(1, 30000);
    // The first batch's messages are set aside, its entries wait.
    AwaitIn("bbs/A.BAD", "X-Set-Aside:");
    // The page's commands, the mend giving each message a subject behind
    // its From: line.
    std::string road =
        "cd '" + dir_.Path("bbs") +
        "' && mv A.BAD a.mend && "
        "sed -i 's/^From: \\(.*\\)\\r$/From: \\1\\r\\nSubject: mended\\r/' "
        "a.mend && "
        "mv -n a.mend A.OUT";
    ASSERT_EQ(std::system(road.c_str()), 0);
    fs::remove(dir_.Path("drive/pktspool/mail.lck"));
    RunResult r = run.Wait();
    EXPECT_EQ(r.status, 3) << r.err;
    // It went on setting mail aside, into a new A.BAD.
    EXPECT_TRUE(dir_.Exists("bbs/A.BAD"));
    RunResult next = Run();
    EXPECT_TRUE(next.status == 0 || next.status == 3) << next.err;
    // Each message by its addressee: an entry, or set aside again.
    std::map<std::string, int> seen;
    std::string spool = dir_.Read("drive/pktspool/mail.in").value_or("");
    for (std::size_t at = 0; (at = spool.find("SP m", at)) != std::string::npos;
         ++at) {
      seen[spool.substr(at + 3, spool.find(' ', at + 3) - at - 3)]++;
    }
    for (const std::string& m : Messages(dir_.Read("bbs/A.BAD").value_or(""))) {
      std::size_t to = m.find("To: ");
      seen[m.substr(to + 4, m.find('\r', to) - to - 4)]++;
    }
    std::string wrong;
    for (int i = 0; i < kMessages; ++i) {
      std::string id = "m" + std::to_string(i);
      if (seen[id] != 1) wrong += " " + id + "x" + std::to_string(seen[id]);
    }
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
  }
}

// A run stopped (Ctrl-Z, SIGSTOP) in its turn on the spool file holds the
// other runs up only for the wait, each then leaving that mail with a line
// that names the turn and the stopped run; the mail goes once it goes on.
TEST_F(TurnsTest, RunStoppedInItsTurnHoldsOthersUpForTheWaitOnly) {
  const std::string kMessage =
      "To: CALL1@BBS1\r\nFrom: call2@host2\r\nSubject: Test\r\n\r\nHello\r\n"
      "/EX\r\n";
  dir_.Write("bbs/BBSPOST.DAT", "A.OUT\r\nB.OUT\r\nC.OUT\r\n");
  for (const char* name : {"bbs/A.OUT", "bbs/B.OUT", "bbs/C.OUT"}) {
    dir_.Write(name, kMessage);
  }
  // Held in its turn by the BBS's lock, and stopped there.
  dir_.Write("drive/pktspool/mail.lck", "");
  Started stopped = Start(1);
  AwaitIn("drive/pktspool/.mail.lck.new", "\n");
  ASSERT_EQ(::kill(stopped.pid(), SIGSTOP), 0);
  // Stopped before the BBS's lock goes, as it would take the lock else.
  AwaitStopped(stopped.pid());
  fs::remove(dir_.Path("drive/pktspool/mail.lck"));
  const auto before = std::chrono::steady_clock::now();
  RunResult r = Run(/*wait_ms=*/400);
  // It waited out the wait once, for B.OUT; C.OUT's line tells that it
  // did not wait again (no bound above: a busy machine may take long).
  EXPECT_GE(std::chrono::steady_clock::now() - before, 400ms);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err,
            "bbspost: B.OUT: spool file \\pktspool\\mail.in: "
            ".mail.lck.turn held by process " +
                std::to_string(stopped.pid()) +
                " for 400 ms; unconverted mail kept in the file\n"
                "bbspost: C.OUT: waits for spool file "
                "\\pktspool\\mail.in, in the turn of another run\n");
  EXPECT_EQ(dir_.Read("bbs/B.OUT"), kMessage);
  EXPECT_EQ(dir_.Read("bbs/C.OUT"), kMessage);
  ASSERT_EQ(::kill(stopped.pid(), SIGCONT), 0);
  RunResult first = stopped.Wait();
  EXPECT_EQ(first.status, 0) << first.err;
  RunResult last = Run();
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(dir_.List("bbs"), std::vector<std::string>{"BBSPOST.DAT"});
  std::string entry = "SP CALL1@BBS1 < call2\r\nTest\r\n\r\nHello\r\n/EX\r\n";
  EXPECT_EQ(dir_.Read("drive/pktspool/mail.in"), entry + entry + entry);
}

}  // namespace
